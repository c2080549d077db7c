// Component env templates: per application of the workspace, the variables
// it needs with example values, descriptions and secret and required marks.
// A template starts from the application's .env example file, can be
// extended by a model's suggestion (suggest.h) and is kept in
// <workspace>/.quendal/env-templates.json; applying one copies its variables
// into the workspace variables. Every operation holds the store's lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/shared/core/error.h"
#include "internal/shared/deployments/plan.h"
#include "internal/shared/jsonutil/json.h"

namespace localenv {

inline constexpr std::string_view kTemplatesFile = "env-templates.json";
// The values of the templates' secret variables, kept out of the file above
// (which may be committed): owner-only and ignored by git. An object from
// template key to an object from variable name to value.
inline constexpr std::string_view kTemplateSecretsFile = "env-templates.local.json";

struct TemplateVar {
  std::string key;
  std::string value;
  std::string description;
  bool secret = false;
  bool required = false;
  std::string source;  // "scan" or "ai"
  bool operator==(const TemplateVar&) const = default;
};

struct ComponentTemplate {
  std::string key;
  std::string name;
  std::string source_path;  // "sourcePath"
  std::string language;
  std::vector<TemplateVar> vars;  // sorted by key
  std::string env_file;           // "envFile", relative to the workspace
  std::string updated_at;         // "updatedAt", UTC
  std::string source;             // "scan", "ai" or "merged"
  bool operator==(const ComponentTemplate&) const = default;
};

jsonutil::Json ToJson(const TemplateVar& v);
jsonutil::Json ToJson(const ComponentTemplate& v);
core::Status FromJson(const jsonutil::Json& j, TemplateVar& v);
core::Status FromJson(const jsonutil::Json& j, ComponentTemplate& v);

// The template key of a component: its folder with "/" as "-", or for the
// root the slug of its name, or "workspace".
std::string ComponentKey(std::string_view source_path, std::string_view name);
// Lower-cased; each code point other than 0-9 and a-z becomes "-"; "-"
// trimmed at both ends.
std::string slugKey(std::string_view text);

// The current template of every application component (the first component
// of a key wins), sorted by name.
core::Result<std::vector<ComponentTemplate>> ListComponentTemplates(
    Store& store, const std::string& workspace,
    const std::vector<::deployments::PlanComponent>& components);
// Stores one template under its key (made from its folder and name when
// empty), stamping an empty update time.
core::Status SaveComponentTemplate(Store& store, ComponentTemplate t);
// Writes the template's variables (only `keys` when not empty) into the
// workspace variables: a set secret, or a set value against a blank one,
// stays; everything else is set and enabled. The values it sets are not the
// user's word: each waits for the user's answer (Store::Waiting) unless that
// value applies already. A variable too long for a command is refused
// (CheckVarSize) and nothing is written.
core::Status ApplyComponentTemplate(Store& store, const std::string& workspace,
                                    const ComponentTemplate& t,
                                    const std::vector<std::string>& keys);
// The template as it is shown: each secret variable's value that is not
// blank becomes the mask.
ComponentTemplate ShownTemplate(ComponentTemplate t);
// A template variable holds a secret: marked so, or named so.
bool IsSecretVar(const TemplateVar& v);

// The stored template (if any) over the scanned one.
ComponentTemplate mergeComponentTemplate(const ComponentTemplate* stored,
                                         const ComponentTemplate& scanned);
// The secondary list first: the first non-blank value and the last
// non-blank description of a name win, marks are joined. Sorted by name.
std::vector<TemplateVar> mergeTemplateVars(const std::vector<TemplateVar>& primary,
                                           const std::vector<TemplateVar>& secondary);
// The variables of the component's example file and that file's path.
std::pair<std::vector<TemplateVar>, std::string> scanComponentEnvFiles(
    const std::string& workspace, std::string_view source_path);

}  // namespace localenv
