/*
 * Maps change sets and their file entries to and from JSON, with the same key names in both
 * directions, so a key renamed in a writer must be renamed in its reader too.
 */
#include "internal/quendaldesktop/changes/types.h"

namespace changes {

jsonutil::Json ToJson(const PendingFileChange& v) {
  // Path and change type are written even when empty; the rest only when set, so a before_mode of
  // 0 leaves no "beforeMode" key.
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("changeType", v.change_type)
      .PutOmitEmpty("before", v.before)
      .PutOmitEmpty("after", v.after)
      .PutOmitEmpty("diff", v.diff)
      .PutOmitEmpty("undoLeft", v.undo_left)
      .PutOmitEmpty("beforeMode", v.before_mode)
      .PutOmitEmpty("through", v.through)
      .PutOmitEmpty("beforeLink", v.before_link)
      .PutOmitEmpty("splitLinks", v.split_links)
      .PutOmitEmpty("madeFolders", v.made_folders);
}

core::Status FromJson(const jsonutil::Json& j, PendingFileChange& v) {
  jsonutil::ObjectReader rd(j);
  rd("path", v.path)("changeType", v.change_type)("before", v.before)("after", v.after)(
      "diff", v.diff)("undoLeft", v.undo_left)("beforeMode", v.before_mode)("through", v.through)(
      "beforeLink", v.before_link)("splitLinks", v.split_links)("madeFolders", v.made_folders);
  return rd.status();
}

jsonutil::Json ToJson(const PendingChangeSet& v) {
  jsonutil::Object o;
  o.Put("id", v.id)
      .Put("sessionId", v.session_id)
      .Put("createdAt", v.created_at)
      .Put("status", v.status);
  // The flag wins over the list: entries in `files` are not written while it is set.
  if (v.files_null) {
    o.Put("files", jsonutil::Json(nullptr));
  } else {
    o.Put("files", v.files);
  }
  return std::move(o).Build();
}

core::Status FromJson(const jsonutil::Json& j, PendingChangeSet& v) {
  jsonutil::ObjectReader rd(j);
  rd("id", v.id)("sessionId", v.session_id)("createdAt", v.created_at)("status", v.status)("files",
                                                                                           v.files);
  const jsonutil::Json* files = jsonutil::Find(j, "files");
  // An empty vector cannot tell null from [], so the raw value decides. A missing key counts as
  // null too, and is written back as "files": null.
  v.files_null = files == nullptr || files->is_null();
  return rd.status();
}

}  // namespace changes
