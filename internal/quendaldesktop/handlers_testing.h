// Calling an App's routes in handler tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "internal/quendaldesktop/app.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

class RouteCaller {
 public:
  explicit RouteCaller(std::shared_ptr<App> app) : app_(std::move(app)), router_(*app_->Router()) {}

  // Headers sent with every later call (e.g. the node token).
  void SetHeader(const std::string& name, const std::string& value) { headers_[name] = value; }

  httptest::Recorder Call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    auto req = httpserver::NewLocalRequest(method, target, body);
    for (const auto& [k, v] : headers_) req.mutable_headers().Set(k, v);
    httptest::Recorder rec;
    router_.ServeHTTP(rec, req);
    return rec;
  }

  // The reply parsed; a failed test when it is not JSON.
  jsonutil::Json JSON(const std::string& method, const std::string& target,
                      const std::string& body = "", int want_code = 200) {
    auto rec = Call(method, target, body);
    EXPECT_EQ(rec.code(), want_code) << method << " " << target << ": " << rec.body();
    auto j = jsonutil::Parse(rec.body());
    EXPECT_TRUE(j) << rec.body();
    return j ? *j : jsonutil::Json();
  }

  App& app() { return *app_; }

 private:
  std::shared_ptr<App> app_;
  httpserver::Router router_;
  std::map<std::string, std::string> headers_;
};

}  // namespace quendaldesktop
