// Serves the single-page front-end from a compiled-in file tree: existing
// files as themselves, every other path as the index page, so the
// front-end's own views can live at any path.
#pragma once

#include <string>

#include "internal/shared/core/error.h"
#include "internal/shared/embedfs/embedfs.h"
#include "internal/shared/httpserver/response.h"

namespace spa {

struct Options {
  std::string dir;     // sub-tree to serve; "" or "." for the whole tree
  std::string index;   // index page name; "" means "index.html"
  std::string prefix;  // removed from request paths when present
};

// Fails only when `dir` is not a valid folder name of the tree.
core::Result<httpserver::Handler> Handler(const embedfs::FS& fs, Options opts);

// Content type by file extension, for the few types the front-end ships;
// empty when unknown.
std::string TypeByExtension(std::string_view ext);

}  // namespace spa
