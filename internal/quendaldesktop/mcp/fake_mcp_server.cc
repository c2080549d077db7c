// A stand-in MCP server for tests: newline-delimited JSON-RPC on standard
// input and output.
//
//   fake-mcp-server [--tools JSON] [--init-error] [--noise] [--log FILE]
//                   [--exit-after-init] [--pidfile FILE] [--mute]
//
// --mute reads every request and never answers.
// Tools answer by name: "fail" is an error with the text "denied",
// "fail-empty" an error without text, "raw" a result that is a plain string,
// "multi" two texts and a blank one, "hang" never answers, "missing" is an
// unknown tool; every other name returns its arguments as JSON text.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "internal/shared/jsonutil/json.h"

namespace {

void send(const jsonutil::Json& msg) { std::cout << jsonutil::Marshal(msg) << "\n" << std::flush; }

jsonutil::Json result(const jsonutil::Json& id, jsonutil::Json value) {
  return jsonutil::Object().Put("jsonrpc", "2.0").Put("id", id).Put("result", std::move(value));
}

jsonutil::Json text(const std::string& t) {
  return jsonutil::Object().Put("type", "text").Put("text", t);
}

}  // namespace

int main(int argc, char** argv) {
  jsonutil::Json tools = jsonutil::Json::array();
  bool init_error = false, noise = false, exit_after_init = false, mute = false;
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tools" && i + 1 < argc) {
      auto parsed = jsonutil::Parse(argv[++i]);
      if (!parsed) return 2;
      tools = *parsed;
    } else if (a == "--init-error") {
      init_error = true;
    } else if (a == "--noise") {
      noise = true;
    } else if (a == "--mute") {
      mute = true;
    } else if (a == "--exit-after-init") {
      exit_after_init = true;
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--pidfile" && i + 1 < argc) {
      // The pid, then the start (the 22nd field of /proc's stat): a test may
      // look only after the server has ended, when the pid can name another.
      std::ifstream stat("/proc/self/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::istringstream rest(text.substr(text.rfind(')') + 1));
      std::string start;
      for (int field = 3; field <= 22 && rest >> start; ++field) {
      }
      std::ofstream(argv[++i]) << getpid() << " " << start;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << line << "\n";
    auto msg = jsonutil::Parse(line);
    if (mute || !msg || !msg->is_object()) continue;
    std::string method = msg->value("method", "");
    if (!msg->contains("id")) {
      if (method == "notifications/initialized" && exit_after_init) return 0;
      continue;
    }
    jsonutil::Json id = (*msg)["id"];
    if (noise) {
      std::cout << "\n";
      send(jsonutil::Object().Put("jsonrpc", "2.0").Put("method", "notifications/progress"));
      send(result(jsonutil::Json(id.get<uint64_t>() + 100), jsonutil::Object().Put("x", 1)));
      std::cout << "not json\n" << std::flush;
    }
    if (method == "initialize") {
      if (init_error) {
        send(jsonutil::Object()
                 .Put("jsonrpc", "2.0")
                 .Put("id", id)
                 .Put("error",
                      jsonutil::Object().Put("code", -32000).Put("message", "boom").Build()));
      } else {
        send(result(id, jsonutil::Object()
                            .Put("protocolVersion", "2024-11-05")
                            .Put("capabilities", jsonutil::Json::object())
                            .Put("serverInfo", jsonutil::Object().Put("name", "fake").Build())));
      }
    } else if (method == "tools/list") {
      send(result(id, jsonutil::Object().Put("tools", tools)));
    } else if (method == "tools/call") {
      const auto& params = (*msg)["params"];
      std::string name = params.value("name", "");
      jsonutil::Json args = params.contains("arguments") ? params["arguments"] : jsonutil::Json();
      if (name == "fail") {
        send(result(id, jsonutil::Object()
                            .Put("content", jsonutil::Json::array({text("denied")}))
                            .Put("isError", true)));
      } else if (name == "fail-empty") {
        send(result(id, jsonutil::Object().Put("isError", true)));
      } else if (name == "raw") {
        send(result(id, jsonutil::Json("just text")));
      } else if (name == "multi") {
        send(result(id,
                    jsonutil::Object().Put(
                        "content", jsonutil::Json::array({text("one"), text("  "), text("two")}))));
      } else if (name == "hang") {
        continue;
      } else if (name == "missing") {
        send(
            jsonutil::Object()
                .Put("jsonrpc", "2.0")
                .Put("id", id)
                .Put(
                    "error",
                    jsonutil::Object().Put("code", -32601).Put("message", "unknown tool").Build()));
      } else {
        send(result(id, jsonutil::Object().Put(
                            "content", jsonutil::Json::array({text(jsonutil::Marshal(args))}))));
      }
    }
  }
  return 0;
}
