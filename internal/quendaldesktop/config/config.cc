/*
 * Supplies the built-in settings and translates the settings records to and from JSON. Each record
 * type has a ToJson and a FromJson overload that must agree on the key strings, and a record that
 * contains others relies on the overloads of the inner types. Put writes a member whatever its
 * value, while PutOmitEmpty leaves out zero, false and empty text. Default belongs to the same
 * contract: decoding starts from its result, so an omitted member comes back as its default, not
 * as zero.
 */
#include "internal/quendaldesktop/config/config.h"

#include "internal/shared/jsonutil/json.h"

namespace config {

using jsonutil::Json;
using jsonutil::Object;
using jsonutil::ObjectReader;

// Starts from zero values and sets only what differs from them, so docs, tests, manager, commands,
// threads and both tokens stay empty. Changing a number here also changes what existing files mean
// wherever they lack that key.
Config Default() {
  Config c;
  // Assigning a braced record replaces the whole section, and the designators have to follow the
  // declaration order in the header.
  c.editor = {.inline_completions = true, .format_on_save = true};
  // The llama members are set one at a time, which leaves the binary and model paths empty.
  c.llama.port = 8080;
  c.mcp = {.handshake_timeout_ms = 10'000, .call_timeout_ms = 60'000};
  c.llama.context_size = 8192;
  // The zero for llama_threads is left out of the file and still reads back as zero, because the
  // default is zero as well.
  c.resources = {
      .profile = "balanced",
      .max_parallel_loops = 1,
      .max_cpu_percent = 85,
      .max_memory_percent = 85,
      .llama_threads = 0,
      .max_context_size = 8192,
      .max_model_storage_gb = 50,
      .max_command_concurrent = 1,
      .block_loops_on_battery = true,
  };
  c.ui.explorer = {
      .background_poll_enabled = true,
      .tree_poll_ms = 30000,
      .max_concurrent_lists = 4,
      .list_timeout_ms = 30000,
      .skip_git_on_list = true,
      .idle_prefetch_top_level = false,
      .folder_browser_poll_ms = 0,
  };
  // In milliseconds: two minutes without activity and twenty minutes in total.
  c.ui.chat = {.stream_idle_timeout_ms = 120000, .stream_max_timeout_ms = 1200000};
  c.ui.composer = {.show_permissions_button = true, .show_coach_button = true};
  c.ui.feature_flags = {
      .experimental_enabled = false,
      .preset_threads_enabled = true,
      .model_forge_nav_enabled = true,
      .loop_modes_enabled = true,
      .token_usage_enabled = true,
  };
  c.ui.track_token_usage = true;
  return c;
}

// ---- Encoding ---------------------------------------------------------------

Json ToJson(const DocsConfig& v) {
  // A missing keepLoopDocs reads back as false, which is the default, so omitting it loses
  // nothing.
  return Object().Put("autoCommit", v.auto_commit).PutOmitEmpty("keepLoopDocs", v.keep_loop_docs);
}

Json ToJson(const EditorConfig& v) {
  // Both defaults are true, so false has to be written; if it were omitted, the next load would
  // turn the setting on again.
  return Object()
      .Put("inlineCompletions", v.inline_completions)
      .Put("formatOnSave", v.format_on_save);
}

Json ToJson(const LlamaConfig& v) {
  // A port of 0 is not written and therefore loads as 8080; a context size of 0 likewise loads as
  // 8192.
  return Object()
      .PutOmitEmpty("binaryPath", v.binary_path)
      .PutOmitEmpty("modelsDir", v.models_dir)
      .PutOmitEmpty("port", v.port)
      .PutOmitEmpty("contextSize", v.context_size);
}

Json ToJson(const TestsConfig& v) { return Object().PutOmitEmpty("command", v.command); }

Json ToJson(const ResourcesConfig& v) {
  // Only the battery switch is written unconditionally, since its default is true and a dropped
  // false would be undone on load. The numbers lose their zeros: max_cpu_percent 0 comes back as
  // 85.
  return Object()
      .PutOmitEmpty("profile", v.profile)
      .PutOmitEmpty("maxParallelLoops", v.max_parallel_loops)
      .PutOmitEmpty("maxCpuPercent", v.max_cpu_percent)
      .PutOmitEmpty("maxMemoryPercent", v.max_memory_percent)
      .PutOmitEmpty("llamaThreads", v.llama_threads)
      .PutOmitEmpty("maxContextSize", v.max_context_size)
      .PutOmitEmpty("maxModelStorageGb", v.max_model_storage_gb)
      .PutOmitEmpty("maxCommandConcurrent", v.max_command_concurrent)
      .Put("blockLoopsOnBattery", v.block_loops_on_battery);
}

Json ToJson(const ManagerConfig& v) {
  return Object()
      .PutOmitEmpty("endpoint", v.endpoint)
      .PutOmitEmpty("sessionToken", v.session_token)
      .PutOmitEmpty("deviceId", v.device_id)
      .PutOmitEmpty("lastSyncAt", v.last_sync_at)
      .PutOmitEmpty("syncRevision", v.sync_revision);
}

Json ToJson(const MCPConfig& v) {
  // Zeros are written here, unlike in the other numeric sections, so a stored 0 survives a reload
  // instead of becoming 10000 or 60000.
  return Object()
      .Put("handshakeTimeoutMs", v.handshake_timeout_ms)
      .Put("callTimeoutMs", v.call_timeout_ms);
}

Json ToJson(const CommandsConfig& v) { return Object().PutOmitEmpty("allowAll", v.allow_all); }

Json ToJson(const ExplorerUIConfig& v) {
  // The switches are written even when false because two of them default to true. The numbers are
  // dropped at zero, so tree_poll_ms 0 loads as 30000, while folder_browser_poll_ms 0 stays 0.
  return Object()
      .Put("backgroundPollEnabled", v.background_poll_enabled)
      .PutOmitEmpty("treePollMs", v.tree_poll_ms)
      .PutOmitEmpty("maxConcurrentLists", v.max_concurrent_lists)
      .PutOmitEmpty("listTimeoutMs", v.list_timeout_ms)
      .Put("skipGitOnList", v.skip_git_on_list)
      .Put("idlePrefetchTopLevel", v.idle_prefetch_top_level)
      .PutOmitEmpty("folderBrowserPollMs", v.folder_browser_poll_ms);
}

Json ToJson(const ChatUIConfig& v) {
  return Object()
      .PutOmitEmpty("streamIdleTimeoutMs", v.stream_idle_timeout_ms)
      .PutOmitEmpty("streamMaxTimeoutMs", v.stream_max_timeout_ms);
}

Json ToJson(const ComposerUIConfig& v) {
  return Object()
      .Put("showPermissionsButton", v.show_permissions_button)
      .Put("showCoachButton", v.show_coach_button);
}

Json ToJson(const FeatureFlagsUIConfig& v) {
  // Four of these flags default to true, so each false must appear in the file to outlast a
  // reload.
  return Object()
      .Put("experimentalEnabled", v.experimental_enabled)
      .Put("presetThreadsEnabled", v.preset_threads_enabled)
      .Put("modelForgeNavEnabled", v.model_forge_nav_enabled)
      .Put("loopModesEnabled", v.loop_modes_enabled)
      .Put("tokenUsageEnabled", v.token_usage_enabled);
}

Json ToJson(const UIConfig& v) {
  // The four nested sections are written even if all their members are omitted; only an empty
  // profile disappears.
  return Object()
      .PutOmitEmpty("profile", v.profile)
      .Put("explorer", v.explorer)
      .Put("chat", v.chat)
      .Put("composer", v.composer)
      .Put("featureFlags", v.feature_flags)
      .Put("trackTokenUsage", v.track_token_usage);
}

Json ToJson(const ThreadAgentRef& v) {
  // The two ids are independent: an empty agent_id with profile_id "cp" gives an object holding
  // just profileId.
  return Object().PutOmitEmpty("agentId", v.agent_id).PutOmitEmpty("profileId", v.profile_id);
}

Json ToJson(const ThreadsConfig& v) {
  return Object()
      .Put("global", v.global)
      .Put("git", v.git)
      .Put("deploy", v.deploy)
      .Put("terminal", v.terminal)
      .Put("tests", v.tests)
      .Put("env", v.env)
      .Put("problems", v.problems)
      .Put("coach", v.coach);
}

Json ToJson(const Config& v) {
  // The order of these calls is the order of the sections in the file, and the tests compare that
  // text exactly. The node token goes in unmasked; masking is a separate step on the record.
  return Object()
      .Put("docs", v.docs)
      .Put("editor", v.editor)
      .Put("llama", v.llama)
      .Put("tests", v.tests)
      .Put("resources", v.resources)
      .PutOmitEmpty("defaultAgentId", v.default_agent_id)
      .PutOmitEmpty("nodeToken", v.node_token)
      .Put("manager", v.manager)
      .Put("mcp", v.mcp)
      .Put("commands", v.commands)
      .Put("ui", v.ui)
      .Put("threads", v.threads);
}

// ---- Decoding ---------------------------------------------------------------

core::Status FromJson(const Json& j, DocsConfig& v) {
  // Each call on the reader names one key and the field it fills, and status() ends the chain with
  // the overall result. A key spelled differently from the one in ToJson would be ignored as
  // unknown, and the setting would quietly fall back to its default.
  return ObjectReader(j)("autoCommit", v.auto_commit)("keepLoopDocs", v.keep_loop_docs).status();
}

core::Status FromJson(const Json& j, EditorConfig& v) {
  return ObjectReader(j)("inlineCompletions", v.inline_completions)("formatOnSave",
                                                                    v.format_on_save)
      .status();
}

core::Status FromJson(const Json& j, LlamaConfig& v) {
  // A fraction such as 80.5 for the port is an error rather than being rounded.
  return ObjectReader(j)("binaryPath", v.binary_path)("modelsDir", v.models_dir)("port", v.port)(
             "contextSize", v.context_size)
      .status();
}

core::Status FromJson(const Json& j, TestsConfig& v) {
  return ObjectReader(j)("command", v.command).status();
}

core::Status FromJson(const Json& j, ResourcesConfig& v) {
  // max_model_storage_gb is the one floating-point member, so both 12.5 and a plain 7 are accepted
  // for it.
  return ObjectReader(j)("profile", v.profile)("maxParallelLoops", v.max_parallel_loops)(
             "maxCpuPercent", v.max_cpu_percent)("maxMemoryPercent", v.max_memory_percent)(
             "llamaThreads", v.llama_threads)("maxContextSize", v.max_context_size)(
             "maxModelStorageGb", v.max_model_storage_gb)(
             "maxCommandConcurrent", v.max_command_concurrent)("blockLoopsOnBattery",
                                                               v.block_loops_on_battery)
      .status();
}

core::Status FromJson(const Json& j, ManagerConfig& v) {
  return ObjectReader(j)("endpoint", v.endpoint)("sessionToken", v.session_token)(
             "deviceId", v.device_id)("lastSyncAt", v.last_sync_at)("syncRevision", v.sync_revision)
      .status();
}

core::Status FromJson(const Json& j, MCPConfig& v) {
  return ObjectReader(j)("handshakeTimeoutMs", v.handshake_timeout_ms)("callTimeoutMs",
                                                                       v.call_timeout_ms)
      .status();
}

core::Status FromJson(const Json& j, CommandsConfig& v) {
  return ObjectReader(j)("allowAll", v.allow_all).status();
}

core::Status FromJson(const Json& j, ExplorerUIConfig& v) {
  // A zero present in the JSON does replace the default: treePollMs 0 gives 0, whereas a missing
  // treePollMs leaves 30000.
  return ObjectReader(j)("backgroundPollEnabled", v.background_poll_enabled)(
             "treePollMs", v.tree_poll_ms)("maxConcurrentLists", v.max_concurrent_lists)(
             "listTimeoutMs", v.list_timeout_ms)("skipGitOnList", v.skip_git_on_list)(
             "idlePrefetchTopLevel", v.idle_prefetch_top_level)("folderBrowserPollMs",
                                                                v.folder_browser_poll_ms)
      .status();
}

core::Status FromJson(const Json& j, ChatUIConfig& v) {
  return ObjectReader(j)("streamIdleTimeoutMs", v.stream_idle_timeout_ms)("streamMaxTimeoutMs",
                                                                          v.stream_max_timeout_ms)
      .status();
}

core::Status FromJson(const Json& j, ComposerUIConfig& v) {
  return ObjectReader(j)("showPermissionsButton", v.show_permissions_button)("showCoachButton",
                                                                             v.show_coach_button)
      .status();
}

core::Status FromJson(const Json& j, FeatureFlagsUIConfig& v) {
  return ObjectReader(j)("experimentalEnabled", v.experimental_enabled)(
             "presetThreadsEnabled", v.preset_threads_enabled)("modelForgeNavEnabled",
                                                               v.model_forge_nav_enabled)(
             "loopModesEnabled", v.loop_modes_enabled)("tokenUsageEnabled", v.token_usage_enabled)
      .status();
}

core::Status FromJson(const Json& j, UIConfig& v) {
  // Nested sections are decoded into the existing members, so {"explorer":{"treePollMs":5000}}
  // changes that one number and keeps the other explorer settings.
  return ObjectReader(j)("profile", v.profile)("explorer", v.explorer)("chat", v.chat)(
             "composer", v.composer)("featureFlags", v.feature_flags)("trackTokenUsage",
                                                                      v.track_token_usage)
      .status();
}

core::Status FromJson(const Json& j, ThreadAgentRef& v) {
  return ObjectReader(j)("agentId", v.agent_id)("profileId", v.profile_id).status();
}

core::Status FromJson(const Json& j, ThreadsConfig& v) {
  return ObjectReader(j)("global", v.global)("git", v.git)("deploy", v.deploy)(
             "terminal", v.terminal)("tests", v.tests)("env", v.env)("problems", v.problems)(
             "coach", v.coach)
      .status();
}

core::Status FromJson(const Json& j, Config& v) {
  // An error inside any section becomes the result of the whole document. Callers decode into a
  // local record and drop it on failure, so partly decoded settings are not used.
  return ObjectReader(j)("docs", v.docs)("editor", v.editor)("llama", v.llama)("tests", v.tests)(
             "resources", v.resources)("defaultAgentId", v.default_agent_id)(
             "nodeToken", v.node_token)("manager", v.manager)("mcp", v.mcp)("commands", v.commands)(
             "ui", v.ui)("threads", v.threads)
      .status();
}

}  // namespace config
