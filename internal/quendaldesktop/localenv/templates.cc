/*
 * Builds env templates for a workspace's applications by merging what an application's example
 * file holds with the template stored under the same key, and copies a chosen template into the
 * workspace variables. Stored templates live in two files: loading joins the secret values back
 * into the variables, saving splits them out again. Since a save rebuilds both files from the
 * templates it is given, each save here starts from a load under the same lock. Listing keeps no
 * scan results; they reach the files only through SaveComponentTemplate.
 */
#include "internal/quendaldesktop/localenv/templates.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "internal/quendaldesktop/safepath/reader.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/deployments/records.h"

namespace localenv {
namespace {

using jsonutil::Json;

// Tried in this order, and the first that can be read is the only one used: a folder with
// .env.sample and env.example gives the variables of .env.sample alone.
constexpr std::string_view envExampleNames[] = {".env.example", ".env.template", ".env.sample",
                                                "env.example", ".env.local.example"};

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Takes off one "./" after trimming, so " ./cmd/api " gives "cmd/api" and "./" gives an empty
// string, which ComponentKey treats as the root.
std::string stripDotSlash(std::string_view p) {
  std::string_view t = core::TrimSpace(p);
  if (t.starts_with("./")) t.remove_prefix(2);
  return std::string(t);
}

using TemplateMap = std::map<std::string, ComponentTemplate>;

// Templates are looked up by their key in this map, not by the key field inside each one.
// clear_secrets is set while loading and is no part of the JSON.
struct templatesDoc {
  TemplateMap components;
  std::string updated_at;
  // The committable file held secret values in the clear (an earlier
  // version wrote them there).
  bool clear_secrets = false;
};

core::Status FromJson(const Json& j, templatesDoc& d) {
  jsonutil::ObjectReader rd(j);
  rd("components", d.components)("updatedAt", d.updated_at);
  return rd.status();
}

// Template key to variable name to value.
using SecretValues = std::map<std::string, std::map<std::string, std::string>>;

std::string templatesPath(const Store& store, std::string_view name = kTemplatesFile) {
  return core::JoinPath(store.dir(), name);
}

// Callers hold the store's lock. The secret values come from their own
// file; one the committable file still holds wins (and is moved by the next
// save).
core::Result<templatesDoc> loadTemplatesLocked(const Store& store) {
  templatesDoc doc;
  // As they are written: a file reached through a link reads as none.
  const core::PathBelow at = store.below();
  // No file leaves the document empty. One that does not decode fails the load, so listing and
  // saving stop before they write and the file stays as it was.
  auto j = TRY(jsonutil::ReadFileBelow(at.base, at.Sub(kTemplatesFile)));
  if (j) TRY(jsonutil::Decode(*j, doc));
  SecretValues secrets;
  auto sj = TRY(jsonutil::ReadFileBelow(at.base, at.Sub(kTemplateSecretsFile)));
  if (sj) TRY(jsonutil::Decode(*sj, secrets));
  for (auto& [key, t] : doc.components) {
    // A held value whose template or variable is gone is passed over here, and so is dropped from
    // the secrets file by the next save.
    const auto held = secrets.find(key);
    for (auto& v : t.vars) {
      if (!IsSecretVar(v)) continue;
      if (!blank(v.value)) {
        doc.clear_secrets = true;
      } else if (held != secrets.end()) {
        if (auto it = held->second.find(v.key); it != held->second.end()) v.value = it->second;
      }
    }
  }
  return doc;
}

// The secret values go to their owner-only file, ignored by git, before the
// committable file is written without them.
core::Status saveTemplatesLocked(Store::Locked& locked, const Store& store,
                                 const TemplateMap& templates, const std::string& updated_at) {
  // A copy, because the loop below blanks the secret values and the caller's templates must keep
  // theirs.
  TemplateMap shared = templates;
  SecretValues secrets;
  for (auto& [key, t] : shared) {
    for (auto& v : t.vars) {
      if (!IsSecretVar(v) || blank(v.value)) continue;
      secrets[key][v.key] = std::exchange(v.value, "");
    }
  }
  const core::PathBelow at = store.below();
  const std::string secrets_path = templatesPath(store, kTemplateSecretsFile);
  // An existing secrets file is rewritten even when no secret is left, or removed values would
  // stay in it. With no secrets and no file, none is made.
  if (!secrets.empty() || core::PathExists(secrets_path)) {
    // Ignored before it is written, so git cannot pick the file up in between. A failure in either
    // step returns before the committable file loses its values.
    TRY(locked.EnsureGitignore(kTemplateSecretsFile));
    TRY(core::WriteFileBelow(at.base, at.Sub(kTemplateSecretsFile),
                             jsonutil::MarshalFile(jsonutil::Encode(secrets)), kSecretMode));
  }
  Json doc = jsonutil::Object().Put("components", shared).Put("updatedAt", updated_at);
  return core::WriteFileBelow(at.base, at.Sub(kTemplatesFile), jsonutil::MarshalFile(doc), 0644);
}

// The first of a name wins; plain and secret variables go to their files.
std::pair<std::vector<Var>, std::vector<Var>> splitVars(const std::vector<Var>& vars) {
  std::vector<Var> plain, secret;
  // One set for both lists, so a name cannot land in the plain and the secret file at once.
  std::set<std::string> taken;
  for (const auto& v : vars) {
    std::string key = core::TrimSpaceCopy(v.key);
    if (key.empty() || !taken.insert(key).second) continue;
    (v.secret ? secret : plain).push_back(Var{key, v.value, v.secret, v.enabled});
  }
  return {std::move(plain), std::move(secret)};
}

}  // namespace

// The secret mark is written even when false, while empty fields are left out: a secret blanked by
// a save keeps its name and mark but has no "value".
Json ToJson(const TemplateVar& v) {
  return jsonutil::Object()
      .Put("key", v.key)
      .PutOmitEmpty("value", v.value)
      .PutOmitEmpty("description", v.description)
      .Put("secret", v.secret)
      .PutOmitEmpty("required", v.required)
      .PutOmitEmpty("source", v.source);
}

// A template without variables is written with "vars":null rather than an empty list.
Json ToJson(const ComponentTemplate& v) {
  return jsonutil::Object()
      .Put("key", v.key)
      .Put("name", v.name)
      .Put("sourcePath", v.source_path)
      .PutOmitEmpty("language", v.language)
      .Put("vars", ::deployments::ListOrNull(v.vars))
      .PutOmitEmpty("envFile", v.env_file)
      .PutOmitEmpty("updatedAt", v.updated_at)
      .PutOmitEmpty("source", v.source);
}

// Reads the same names ToJson writes. Renaming a field on one side only would lose it from files
// already stored.
core::Status FromJson(const Json& j, TemplateVar& v) {
  jsonutil::ObjectReader rd(j);
  rd("key", v.key)("value", v.value)("description", v.description)("secret", v.secret)(
      "required", v.required)("source", v.source);
  return rd.status();
}

core::Status FromJson(const Json& j, ComponentTemplate& v) {
  jsonutil::ObjectReader rd(j);
  rd("key", v.key)("name", v.name)("sourcePath", v.source_path)("language", v.language)(
      "vars", v.vars)("envFile", v.env_file)("updatedAt", v.updated_at)("source", v.source);
  return rd.status();
}

std::string slugKey(std::string_view text) {
  std::string lower = core::ToLower(core::TrimSpace(text));
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    // Steps by code point, not byte, so a multi-byte letter gives one dash: "Ünïcode" becomes
    // "-n-code", then "n-code" once trimmed. Runs are not collapsed: "a  b" gives "a--b".
    auto r = core::DecodeRune(lower, i);
    char32_t c = r.rune;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
    // Moves on by at least one byte, as a size of zero would loop forever.
    i += r.size > 0 ? r.size : 1;
  }
  return std::string(core::TrimChars(out, "-"));
}

std::string ComponentKey(std::string_view source_path, std::string_view name) {
  std::string path = stripDotSlash(source_path);
  // The folder is not slugged, so its case and other characters stay. "a/b" and "a-b" share the
  // key "a-b".
  if (!path.empty() && path != ".") return core::ReplaceAll(path, "/", "-");
  std::string key = slugKey(name);
  return key.empty() ? "workspace" : key;
}

std::vector<TemplateVar> mergeTemplateVars(const std::vector<TemplateVar>& primary,
                                           const std::vector<TemplateVar>& secondary) {
  std::map<std::string, TemplateVar> merged;
  auto add = [&](const TemplateVar& v) {
    std::string key = core::TrimSpaceCopy(v.key);
    if (key.empty()) return;
    // Does not overwrite: the first variable of a name is taken whole, and later ones only fill in
    // or add to it through the lines below.
    auto [it, fresh] = merged.try_emplace(key, v);
    TemplateVar& e = it->second;
    if (fresh) {
      e.key = key;
      return;
    }
    if (!blank(v.description)) e.description = v.description;
    if (!blank(v.value) && blank(e.value)) e.value = v.value;
    // Marks can only be turned on; neither list can clear one the other has set.
    e.required = e.required || v.required;
    e.secret = e.secret || v.secret;
    if (e.source.empty()) e.source = v.source;
  };
  // This order decides the values. With PORT=3000 in secondary and PORT=8080 described as "the
  // port" in primary, the result is 3000 with that description and the source of the secondary
  // entry.
  for (const auto& v : secondary) add(v);
  for (const auto& v : primary) add(v);
  std::vector<TemplateVar> out;
  out.reserve(merged.size());
  for (auto& [key, v] : merged) out.push_back(std::move(v));
  return out;
}

ComponentTemplate mergeComponentTemplate(const ComponentTemplate* stored,
                                         const ComponentTemplate& scanned) {
  // An entry without a key of its own counts as not stored.
  if (stored && stored->key.empty()) stored = nullptr;
  // Starting from the stored copy keeps its key, update time and source.
  ComponentTemplate out = stored ? *stored : scanned;
  if (stored) {
    auto pick = [](const std::string& mine, const std::string& theirs) {
      if (!blank(mine)) return mine;
      if (!blank(theirs)) return theirs;
      return std::string();
    };
    out.name = pick(stored->name, scanned.name);
    out.source_path = pick(stored->source_path, scanned.source_path);
    out.language = pick(stored->language, scanned.language);
    // The example file found now replaces the stored path; the stored one stays when the scan
    // found none.
    if (!scanned.env_file.empty()) out.env_file = scanned.env_file;
  }
  // The stored variables go in as primary, so their descriptions win, while a non-blank value in
  // the example file beats the stored one.
  out.vars = mergeTemplateVars(stored ? stored->vars : std::vector<TemplateVar>{}, scanned.vars);
  // Only "ai" turns into "merged". A stored "merged" or "scan" was copied above and stays.
  if (stored && stored->source == "ai") {
    out.source = "merged";
  } else if (out.source.empty()) {
    out.source = "scan";
  }
  return out;
}

std::pair<std::vector<TemplateVar>, std::string> scanComponentEnvFiles(
    const std::string& workspace, std::string_view source_path) {
  std::string folder(source_path);
  if (folder.empty()) folder = ".";
  // Through the one reader of the application's folder: an example file
  // that is a link out of it, into the program's or a git folder or to a
  // secret file (its values go to a model and into the template) is not
  // read.
  auto app = safepath::FolderReader::Open(workspace, folder);
  if (!app) return {};
  for (std::string_view name : envExampleNames) {
    // Only reported to the caller; the read goes through the opened folder by bare name. Cleaning
    // turns "./.env.template" into ".env.template".
    std::string rel = core::CleanPath(folder + "/" + std::string(name));
    auto text = app->ReadFile(name);
    // A name that cannot be read passes the turn to the next one, but a readable file without
    // variables still ends the search.
    if (!text) continue;
    std::vector<TemplateVar> vars;
    for (const auto& v : ParseEnvText(*text)) {
      TemplateVar t;
      t.key = v.key;
      t.value = v.value;
      t.secret = v.secret || IsSecretKey(v.key);
      t.source = "scan";
      vars.push_back(std::move(t));
    }
    return {std::move(vars), rel};
  }
  return {};
}

// Splitting, joining, masking and applying all ask this function. If they disagreed, a value moved
// out by a save might not be joined back by a load.
bool IsSecretVar(const TemplateVar& v) { return v.secret || IsSecretKey(v.key); }

// Works on its own copy, so the caller keeps the real values. The result is for display: saved,
// the mask would be stored as the value.
ComponentTemplate ShownTemplate(ComponentTemplate t) {
  for (auto& v : t.vars) {
    if (IsSecretVar(v) && !blank(v.value)) v.value = std::string(kMask);
  }
  return t;
}

core::Result<std::vector<ComponentTemplate>> ListComponentTemplates(
    Store& store, const std::string& workspace,
    const std::vector<::deployments::PlanComponent>& components) {
  auto locked = store.Lock();
  templatesDoc doc = TRY(loadTemplatesLocked(store));
  // Secret values an earlier version left in the committable file move to
  // their own file now.
  if (doc.clear_secrets) TRY(saveTemplatesLocked(locked, store, doc.components, doc.updated_at));
  std::vector<ComponentTemplate> out;
  std::set<std::string> seen;
  for (const auto& c : components) {
    // A component without a type counts as an application.
    if (c.type != "application" && !c.type.empty()) continue;
    std::string key = ComponentKey(c.source_path, c.name);
    if (!seen.insert(key).second) continue;
    ComponentTemplate scanned;
    scanned.key = key;
    scanned.name = c.name;
    scanned.source_path = c.source_path;
    scanned.language = c.language;
    std::tie(scanned.vars, scanned.env_file) = scanComponentEnvFiles(workspace, c.source_path);
    scanned.source = "scan";
    // A stored template whose component is not in the list is not returned, but stays in the file.
    auto it = doc.components.find(key);
    out.push_back(
        mergeComponentTemplate(it == doc.components.end() ? nullptr : &it->second, scanned));
  }
  // Compares bytes, so "Shop" sorts before "b"; equal names keep the order of the components.
  std::stable_sort(
      out.begin(), out.end(),
      [](const ComponentTemplate& a, const ComponentTemplate& b) { return a.name < b.name; });
  return out;
}

core::Status SaveComponentTemplate(Store& store, ComponentTemplate t) {
  auto locked = store.Lock();
  // Loaded first so that the other templates and their secret values survive the rewrite. The
  // entry of this key is replaced whole, not merged.
  templatesDoc doc = TRY(loadTemplatesLocked(store));
  if (t.key.empty()) t.key = ComponentKey(t.source_path, t.name);
  const std::string now = ::deployments::Now();
  if (t.updated_at.empty()) t.updated_at = now;
  // Copied because t is moved from in the next statement.
  std::string key = t.key;
  doc.components[key] = std::move(t);
  return saveTemplatesLocked(locked, store, doc.components, now);
}

core::Status ApplyComponentTemplate(Store& store, const std::string&, const ComponentTemplate& t,
                                    const std::vector<std::string>& keys) {
  auto locked = store.Lock();
  std::vector<Var> vars = TRY(locked.Load());
  std::map<std::string, size_t> index;  // of a repeated name, the later entry
  for (size_t i = 0; i < vars.size(); ++i) index[vars[i].key] = i;
  std::set<std::string> selection;
  // A list holding only blank names is still a selection, one that matches no variable, so nothing
  // is taken from the template.
  for (const auto& k : keys) selection.insert(core::TrimSpaceCopy(k));

  // The template's values are the folder's (its example file) or a
  // model's, never the user's word: each one it sets waits for the user's
  // answer unless that value applies already.
  std::set<std::pair<std::string, std::string>> theirs;
  for (const auto& tv : t.vars) {
    std::string name = core::TrimSpaceCopy(tv.key);
    if (name.empty() || (!selection.empty() && !selection.contains(name))) continue;
    // A name the variable store would refuse later (a model's suggestion)
    // is never written.
    if (!ValidKey(name)) continue;
    // Enabled is set to true, so applying also switches on a variable the user had disabled.
    Var next{name, tv.value, IsSecretVar(tv), true};
    if (auto it = index.find(name); it != index.end()) {
      const Var& existing = vars[it->second];
      if (existing.secret && !blank(existing.value)) continue;
      // A blank template value fills nothing in and must not erase a set one.
      if (!blank(existing.value) && blank(tv.value)) continue;
      vars[it->second] = std::move(next);
    } else {
      // Indexed at once, so the same name later in the template updates this entry instead of
      // adding a second.
      index[name] = vars.size();
      vars.push_back(std::move(next));
    }
    // Reached only by variables written above; those skipped are not reported as the template's.
    theirs.emplace(name, tv.value);
  }
  std::stable_sort(vars.begin(), vars.end(),
                   [](const Var& a, const Var& b) { return a.key < b.key; });
  auto [plain, secret] = splitVars(vars);
  return locked.WriteVars(plain, secret, theirs);
}

}  // namespace localenv
