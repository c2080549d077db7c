// The settings document config.json: one record per section, the built-in
// defaults and the file form (members in declared order, keys that are
// omitted when empty left out, nested records always written).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/shared/core/error.h"

namespace config {

// Default-constructed records hold zero values; Default() holds the
// built-in settings.

struct DocsConfig {
  bool auto_commit = false;     // "autoCommit"
  bool keep_loop_docs = false;  // "keepLoopDocs", omitted when empty
  bool operator==(const DocsConfig&) const = default;
};

struct EditorConfig {
  bool inline_completions = false;  // "inlineCompletions"
  bool format_on_save = false;      // "formatOnSave"
  bool operator==(const EditorConfig&) const = default;
};

struct LlamaConfig {
  std::string binary_path;   // "binaryPath"
  std::string models_dir;    // "modelsDir"
  int64_t port = 0;          // "port"
  int64_t context_size = 0;  // "contextSize"
  bool operator==(const LlamaConfig&) const = default;
};

struct TestsConfig {
  std::string command;  // "command"
  bool operator==(const TestsConfig&) const = default;
};

struct ResourcesConfig {
  std::string profile;                  // "profile"
  int64_t max_parallel_loops = 0;       // "maxParallelLoops"
  int64_t max_cpu_percent = 0;          // "maxCpuPercent"
  int64_t max_memory_percent = 0;       // "maxMemoryPercent"
  int64_t llama_threads = 0;            // "llamaThreads"
  int64_t max_context_size = 0;         // "maxContextSize"
  double max_model_storage_gb = 0;      // "maxModelStorageGb"
  int64_t max_command_concurrent = 0;   // "maxCommandConcurrent"
  bool block_loops_on_battery = false;  // "blockLoopsOnBattery", always written
  bool operator==(const ResourcesConfig&) const = default;
};

struct ManagerConfig {
  std::string endpoint;       // "endpoint"
  std::string session_token;  // "sessionToken"
  std::string device_id;      // "deviceId"
  std::string last_sync_at;   // "lastSyncAt"
  int64_t sync_revision = 0;  // "syncRevision"
  bool operator==(const ManagerConfig&) const = default;
};

// Time limits of the account's MCP servers; zero or negative means the
// default.
struct MCPConfig {
  int64_t handshake_timeout_ms = 0;  // "handshakeTimeoutMs"
  int64_t call_timeout_ms = 0;       // "callTimeoutMs"
  bool operator==(const MCPConfig&) const = default;
};

struct CommandsConfig {
  bool allow_all = false;  // "allowAll"
  bool operator==(const CommandsConfig&) const = default;
};

struct ExplorerUIConfig {
  bool background_poll_enabled = false;  // "backgroundPollEnabled"
  int64_t tree_poll_ms = 0;              // "treePollMs"
  int64_t max_concurrent_lists = 0;      // "maxConcurrentLists"
  int64_t list_timeout_ms = 0;           // "listTimeoutMs"
  bool skip_git_on_list = false;         // "skipGitOnList"
  bool idle_prefetch_top_level = false;  // "idlePrefetchTopLevel"
  int64_t folder_browser_poll_ms = 0;    // "folderBrowserPollMs"
  bool operator==(const ExplorerUIConfig&) const = default;
};

struct ChatUIConfig {
  int64_t stream_idle_timeout_ms = 0;  // "streamIdleTimeoutMs"
  int64_t stream_max_timeout_ms = 0;   // "streamMaxTimeoutMs"
  bool operator==(const ChatUIConfig&) const = default;
};

struct ComposerUIConfig {
  bool show_permissions_button = false;  // "showPermissionsButton"
  bool show_coach_button = false;        // "showCoachButton"
  bool operator==(const ComposerUIConfig&) const = default;
};

struct FeatureFlagsUIConfig {
  bool experimental_enabled = false;     // "experimentalEnabled"
  bool preset_threads_enabled = false;   // "presetThreadsEnabled"
  bool model_forge_nav_enabled = false;  // "modelForgeNavEnabled"
  bool loop_modes_enabled = false;       // "loopModesEnabled"
  bool token_usage_enabled = false;      // "tokenUsageEnabled"
  bool operator==(const FeatureFlagsUIConfig&) const = default;
};

struct UIConfig {
  std::string profile;                 // "profile"
  ExplorerUIConfig explorer;           // "explorer"
  ChatUIConfig chat;                   // "chat"
  ComposerUIConfig composer;           // "composer"
  FeatureFlagsUIConfig feature_flags;  // "featureFlags"
  bool track_token_usage = false;      // "trackTokenUsage"

  bool ExperimentalEnabled() const { return feature_flags.experimental_enabled; }
  bool operator==(const UIConfig&) const = default;
};

struct ThreadAgentRef {
  std::string agent_id;    // "agentId"
  std::string profile_id;  // "profileId"
  bool operator==(const ThreadAgentRef&) const = default;
};

struct ThreadsConfig {
  ThreadAgentRef global;
  ThreadAgentRef git;
  ThreadAgentRef deploy;
  ThreadAgentRef terminal;
  ThreadAgentRef tests;
  ThreadAgentRef env;
  ThreadAgentRef problems;
  ThreadAgentRef coach;
  bool operator==(const ThreadsConfig&) const = default;
};

struct Config {
  DocsConfig docs;
  EditorConfig editor;
  LlamaConfig llama;
  TestsConfig tests;
  ResourcesConfig resources;
  std::string default_agent_id;  // "defaultAgentId"
  std::string node_token;        // "nodeToken"
  ManagerConfig manager;
  MCPConfig mcp;
  CommandsConfig commands;
  UIConfig ui;
  ThreadsConfig threads;
  bool operator==(const Config&) const = default;
};

// The built-in settings.
Config Default();

nlohmann::ordered_json ToJson(const DocsConfig& v);
nlohmann::ordered_json ToJson(const EditorConfig& v);
nlohmann::ordered_json ToJson(const LlamaConfig& v);
nlohmann::ordered_json ToJson(const TestsConfig& v);
nlohmann::ordered_json ToJson(const ResourcesConfig& v);
nlohmann::ordered_json ToJson(const ManagerConfig& v);
nlohmann::ordered_json ToJson(const MCPConfig& v);
nlohmann::ordered_json ToJson(const CommandsConfig& v);
nlohmann::ordered_json ToJson(const ExplorerUIConfig& v);
nlohmann::ordered_json ToJson(const ChatUIConfig& v);
nlohmann::ordered_json ToJson(const ComposerUIConfig& v);
nlohmann::ordered_json ToJson(const FeatureFlagsUIConfig& v);
nlohmann::ordered_json ToJson(const UIConfig& v);
nlohmann::ordered_json ToJson(const ThreadAgentRef& v);
nlohmann::ordered_json ToJson(const ThreadsConfig& v);
nlohmann::ordered_json ToJson(const Config& v);

// Decoding fills only the members present in the JSON, so decoding over
// Default() keeps the defaults of absent keys, also inside nested records.
core::Status FromJson(const nlohmann::ordered_json& j, DocsConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, EditorConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, LlamaConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, TestsConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, ResourcesConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, ManagerConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, MCPConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, CommandsConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, ExplorerUIConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, ChatUIConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, ComposerUIConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, FeatureFlagsUIConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, UIConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, ThreadAgentRef& v);
core::Status FromJson(const nlohmann::ordered_json& j, ThreadsConfig& v);
core::Status FromJson(const nlohmann::ordered_json& j, Config& v);

}  // namespace config
