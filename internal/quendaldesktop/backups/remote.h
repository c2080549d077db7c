// Backups on the manager account: upload a (sealed) thread archive with its
// metadata, list the account's backups, and restore one into a thread
// folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/backups/archive.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace managerlink {
class Client;
}

namespace backups {

using Meta = std::map<std::string, std::string>;

// "workspaceFingerprint" (the root's last element, "" without a root),
// "sessionId", "label" ("Session <id>" when empty) and "createdAt" (UTC,
// whole seconds).
Meta SessionMeta(std::string_view workspace_root, std::string_view session_id,
                 std::string_view label);

// Seals the archive when a key is given (adding "encrypted" and
// "keyFingerprint" to the metadata) and posts it as a multipart form. No time
// limit of its own: only the context ends it.
core::Status Upload(const core::ContextPtr& ctx, const managerlink::Client* client, Meta meta,
                    std::string_view archive, std::string_view key);

// The backup was sealed under another key than this desktop's: an earlier
// pairing or account session.
inline const core::ErrorKind kErrKeyMismatch{"backup sealed under another key"};

// Downloads the backup, opens it with the key (when given) and unpacks it
// into `dir`; gives the entries the unpacking left out. The key fingerprint
// the backup was listed with is checked first: a backup sealed under another
// key fails with kErrKeyMismatch before anything is downloaded. `top` as
// for UnpackSession.
core::Result<std::vector<SkippedEntry>> Restore(const core::ContextPtr& ctx,
                                                const managerlink::Client* client,
                                                std::string_view backup_id, const std::string& dir,
                                                std::string_view key, const std::string& top = "");

// The account's backups as the manager describes them.
core::Result<std::optional<std::vector<jsonutil::Json>>> List(const core::ContextPtr& ctx,
                                                              const managerlink::Client* client);

}  // namespace backups
