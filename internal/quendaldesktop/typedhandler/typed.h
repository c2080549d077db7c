// The typed handler adapter. A handler takes what it needs as parameters
// (the request, services of the open workspace, its decoded body) and
// returns its outcome instead of writing a reply (a streaming handler takes
// the writer and returns nothing). The adapter gets the
// arguments in parameter order, answers the first that cannot be had (no
// workspace, a body that does not decode) and writes the outcome.
//
//   core::Result<Json> handleX(R& r, localenv::Store& env, const XBody& body);
//
// Parameters:
//   httpserver::Request&      the request (context, path and query values)
//   httpserver::ResponseWriter&  for a handler that streams (returns void)
//   S& (a Scoped service)     the open workspace's S, else the no-workspace
//                             reply
//   const DeploymentDeps&     the workspace and its deployments store, else
//                             400 "open a workspace folder before using
//                             deployments"
//   Decoded<T>                the body as far as it decoded, with its failure
//   DeclaredBody<T>           the body when the request declares a length,
//                             else T{}; 400 when a declared one fails
//   T / const T&              the body decoded into a T, else 400 with the
//                             failure ("invalid json body")
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace quendaldesktop::typedhandler {

// The Scoped member holding a workspace service.
template <typename S>
struct ScopedService;
#define QD_SCOPED_SERVICE(Type, member_name)                             \
  template <>                                                            \
  struct ScopedService<Type> {                                           \
    static constexpr auto member = &workspacescope::Scoped::member_name; \
  }
QD_SCOPED_SERVICE(docs::FileStore, doc_store);
QD_SCOPED_SERVICE(commandrunner::Runner, commands);
QD_SCOPED_SERVICE(localenv::Store, local_env);
QD_SCOPED_SERVICE(changes::Store, changes);
QD_SCOPED_SERVICE(files::Browser, files);
QD_SCOPED_SERVICE(packages::LocalRegistry, packages);
QD_SCOPED_SERVICE(loop::Service, loop);
#undef QD_SCOPED_SERVICE

struct Call {
  const workspacescope::WorkspaceScope& scope;
  httpserver::ResponseWriter& w;
  httpserver::Request& r;
};

// How an argument of parameter type P is had (Get) and handed over (Pass).
// By default P is the body.
template <typename P>
struct Arg {
  using Body = std::remove_cvref_t<P>;
  static core::Result<Body> Get(Call& c) { return decodeBody<Body>(c.r); }
  static Body& Pass(Body& b) { return b; }
};

template <>
struct Arg<httpserver::Request&> {
  static core::Result<std::reference_wrapper<httpserver::Request>> Get(Call& c) {
    return std::ref(c.r);
  }
  static httpserver::Request& Pass(std::reference_wrapper<httpserver::Request> r) {
    return r.get();
  }
};

// A handler that streams its reply writes it itself.
template <>
struct Arg<httpserver::ResponseWriter&> {
  static core::Result<std::reference_wrapper<httpserver::ResponseWriter>> Get(Call& c) {
    return std::ref(c.w);
  }
  static httpserver::ResponseWriter& Pass(std::reference_wrapper<httpserver::ResponseWriter> w) {
    return w.get();
  }
};

template <typename S>
requires requires { ScopedService<S>::member; }
struct Arg<S&> {
  static core::Result<std::shared_ptr<S>> Get(Call& c) {
    return c.scope.Need(ScopedService<S>::member);
  }
  static S& Pass(const std::shared_ptr<S>& s) { return *s; }
};

template <>
struct Arg<const workspacescope::DeploymentDeps&> {
  static core::Result<workspacescope::DeploymentDeps> Get(Call& c) { return c.scope.Deployments(); }
  static workspacescope::DeploymentDeps& Pass(workspacescope::DeploymentDeps& d) { return d; }
};

template <typename T>
struct Arg<Decoded<T>> {
  static core::Result<Decoded<T>> Get(Call& c) { return decodeLenient<T>(c.r); }
  static Decoded<T>& Pass(Decoded<T>& d) { return d; }
};

template <typename T>
struct Arg<const Decoded<T>&> : Arg<Decoded<T>> {};

template <typename T>
struct Arg<DeclaredBody<T>> {
  static core::Result<DeclaredBody<T>> Get(Call& c) { return decodeDeclared<T>(c.r); }
  static DeclaredBody<T>& Pass(DeclaredBody<T>& d) { return d; }
};
template <typename T>
struct Arg<const DeclaredBody<T>&> : Arg<DeclaredBody<T>> {};

template <typename... P>
struct List {};

template <typename Fn, typename... Done>
void Run(Call& c, Fn& fn, List<>, Done&&... done) {
  if constexpr (std::is_void_v<decltype(fn(std::forward<Done>(done)...))>) {
    fn(std::forward<Done>(done)...);
  } else {
    writeOutcome(c.w, fn(std::forward<Done>(done)...));
  }
}

// One argument after the other; each lives in its own frame until the
// handler has returned.
template <typename Fn, typename P, typename... Rest, typename... Done>
void Run(Call& c, Fn& fn, List<P, Rest...>, Done&&... done) {
  auto held = Arg<P>::Get(c);
  if (!held) return writeError(c.w, held.error());
  Run(c, fn, List<Rest...>{}, std::forward<Done>(done)..., Arg<P>::Pass(*held));
}

// Serves one request with a typed handler of `self`: one returning its
// outcome (core::Result<Json> or core::Result<Reply>), or one that takes the
// ResponseWriter and writes a stream itself (void).
template <typename Obj, typename Ret, typename... P>
void Serve(Obj& self, const workspacescope::WorkspaceScope& scope, Ret (Obj::*fn)(P...),
           httpserver::ResponseWriter& w, httpserver::Request& r) {
  Call c{scope, w, r};
  auto call = [&](auto&&... args) -> Ret {
    return (self.*fn)(std::forward<decltype(args)>(args)...);
  };
  Run(c, call, List<P...>{});
}

}  // namespace quendaldesktop::typedhandler
