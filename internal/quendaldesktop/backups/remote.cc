/*
 * Moves session archives between this desktop and the account's backup storage, sealing them on
 * the way out and opening them on the way in when a key is given. Upload turns metadata and
 * payload into one multipart POST. Restore compares key fingerprints, downloads, decrypts and
 * hands the tar to UnpackSession, so the thread folder stays untouched until the data has been
 * opened. An empty key means no sealing in either direction. The calls that reach the manager
 * refuse a null client before doing anything else.
 */
#include "internal/quendaldesktop/backups/remote.h"

#include <fmt/core.h>

#include <limits>

#include "internal/quendaldesktop/backups/archive.h"
#include "internal/quendaldesktop/backups/seal.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/httpclient/httpclient.h"

namespace backups {
namespace {

// Quotes a form name as a Content-Disposition parameter.
std::string formQuote(std::string_view s) {
  // Backslashes are doubled first. In the other order, the backslash put before a quote would be
  // doubled too, and the quote would end the parameter early.
  return "\"" + core::ReplaceAll(core::ReplaceAll(s, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

// Builds the body in memory, with one part per metadata field and the payload last. The boundary
// must match the one in the request's Content-Type header.
std::string multipartBody(const std::string& boundary, const Meta& fields,
                          std::string_view payload) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + formQuote(name) + "\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"payload\"; filename=\"session.tar\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(payload);
  // The line break before the closing boundary belongs to the delimiter, so it adds nothing to the
  // payload. The two trailing dashes mark the end of the form.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// The key fingerprint the account lists for a backup; "" when the listing
// fails or names none (the decryption then has the last word).
std::string listedFingerprint(const core::ContextPtr& ctx, const managerlink::Client& client,
                              std::string_view backup_id) {
  auto listed = client.ListBackups(ctx);
  // Two layers can be empty: the call may fail, or it may succeed without a list.
  if (!listed || !listed->has_value()) return "";
  for (const auto& b : **listed) {
    if (!b.is_object()) continue;
    auto id = b.find("id");
    if (id == b.end() || !id->is_string() || id->get_ref<const std::string&>() != backup_id) {
      continue;
    }
    auto fp = b.find("keyFingerprint");
    // The search ends at the matching backup, even when it carries no usable fingerprint.
    if (fp == b.end() || !fp->is_string()) return "";
    return core::TrimSpaceCopy(fp->get_ref<const std::string&>());
  }
  return "";
}

}  // namespace

Meta SessionMeta(std::string_view workspace_root, std::string_view session_id,
                 std::string_view label) {
  std::string root = core::TrimSpaceCopy(workspace_root);
  Meta m;
  // Only the last part of the path is sent, not the full local path: /home/me/proj becomes proj.
  m["workspaceFingerprint"] = root.empty() ? "" : core::BaseName(core::CleanPath(root));
  m["sessionId"] = std::string(session_id);
  m["label"] = label.empty() ? "Session " + std::string(session_id) : std::string(label);
  m["createdAt"] = core::FormatRFC3339(core::Now(), /*utc=*/true);
  return m;
}

// Takes the metadata by value, so the encryption fields added here do not show up in the caller's
// copy.
core::Status Upload(const core::ContextPtr& ctx, const managerlink::Client* client, Meta meta,
                    std::string_view archive, std::string_view key) {
  if (!client) return core::Fail("manager client required");
  // Declared outside the block below because payload is only a view: it points into this string
  // when a key is used and must stay valid until the body is built.
  std::string sealed;
  std::string_view payload = archive;
  if (!key.empty()) {
    sealed = TRY(Encrypt(key, archive));
    payload = sealed;
    meta["encrypted"] = "true";
    meta["keyFingerprint"] = KeyFingerprint(key);
  }
  // 30 random bytes give 60 hex characters, within the 70 that multipart allows. The randomness
  // makes it practically impossible for the payload to contain the boundary.
  const std::string boundary = core::HexEncode(core::RandomBytes(30));
  httpclient::Request req;
  req.method = "POST";
  req.url = client->BaseURL + "/api/account/backups";
  req.headers = client->accountHeaders();
  req.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  req.body = multipartBody(boundary, meta, payload);
  auto reply = TRY(httpclient::Do(ctx, req));
  // Any status below 400 counts as success; the reply body is used only for the error text.
  if (reply.status < 400) return {};
  return core::Failf("upload backup: {}",
                     httpclient::QuoteBody(req, reply.body, std::numeric_limits<size_t>::max()));
}

core::Result<std::vector<SkippedEntry>> Restore(const core::ContextPtr& ctx,
                                                const managerlink::Client* client,
                                                std::string_view backup_id, const std::string& dir,
                                                std::string_view key, const std::string& top) {
  if (!client) return core::Fail("manager client required");
  if (!key.empty()) {
    const std::string ours = KeyFingerprint(key);
    // Asked before the download, so a backup known to be sealed under another key is refused
    // without fetching it. An unknown fingerprint does not block the restore.
    std::string theirs = listedFingerprint(ctx, *client, backup_id);
    if (!theirs.empty() && theirs != ours) {
      return core::Fail(core::Error(
          fmt::format("backup {} was sealed under an earlier pairing (its key fingerprint is {}, "
                      "this desktop's is {}): the key comes from the account session token and "
                      "the node token, so it opens only with the tokens it was made under",
                      core::GoQuote(backup_id), theirs, ours),
          &kErrKeyMismatch));
    }
  }
  std::string data = TRY(client->DownloadBackup(ctx, backup_id));
  if (!key.empty()) {
    // A failure here cannot tell a wrong key from altered data, so the message names both, and the
    // error kind is the same as for a fingerprint mismatch.
    auto opened = Decrypt(key, data);
    if (!opened) {
      return core::Fail(core::Error(
          fmt::format("backup {} does not open with this desktop's key: it was sealed under "
                      "an earlier pairing or account session, or it was altered ({})",
                      core::GoQuote(backup_id), opened.error().message()),
          &kErrKeyMismatch));
    }
    data = std::move(*opened);
  }
  // The default size limits apply, and failures from unpacking reach the caller unchanged.
  return UnpackSession(dir, data, {}, top);
}

// Passes the client's answer through as it is, so a caller must check both for an error and for a
// missing list.
core::Result<std::optional<std::vector<jsonutil::Json>>> List(const core::ContextPtr& ctx,
                                                              const managerlink::Client* client) {
  if (!client) return core::Fail("manager client required");
  return client->ListBackups(ctx);
}

}  // namespace backups
