// Shapes of the replies the page reads, as the backend writes them.

export interface WorkspaceInfo {
  path: string;
  name: string;
  isSelected: boolean;
  isBroad: boolean;
  requiresConfirmation: boolean;
  confirmedBroadAccess: boolean;
}

export interface Validation {
  ok: boolean;
  path: string;
  name: string;
  isBroad: boolean;
  requiresConfirmation: boolean;
  reason?: string;
  warning?: string;
}

export interface ExplorerFocusScope {
  id: string;
  name: string;
  roots: string[] | null;
}

export interface ExplorerFocusState {
  draftRoots?: string[];
  scopes?: ExplorerFocusScope[];
  activeScopeId?: string;
}

export interface WorkspaceUIState {
  lastSessionId?: string;
  recentFiles?: string[];
  openEditorTabs?: string[];
  activeEditorPath?: string;
  explorerFocus?: ExplorerFocusState;
}

export interface TreeItem {
  path: string;
  name: string;
  kind: "file" | "directory";
  size?: number;
  modifiedAt?: string;
  isBlocked?: boolean;
  reason?: string;
  ignored?: boolean;
}

export interface Preview {
  path: string;
  name: string;
  kind: "text" | "binary" | "blocked" | "missing";
  language?: string;
  content?: string;
  size?: number;
  modifiedAt?: string;
  truncated?: boolean;
  reason?: string;
}

export interface SearchMatch {
  path: string;
  line: number;
  column: number;
  preview: string;
  matchText: string;
}

export interface SearchResponse {
  results: SearchMatch[];
  filesScanned: number;
  truncated?: boolean;
  reason?: string;
}

export interface ReplaceResponse {
  filesChanged: number;
  replacements: number;
  truncated?: boolean;
  reason?: string;
}

export interface FileMatch {
  path: string;
  name: string;
}

export interface ToolStep {
  tool: string;
  path?: string;
  ok: boolean;
  preview?: string;
  // run_command: the command line.
  command?: string;
  // A failed step: what it printed beside its error.
  output?: string;
}

export interface Message {
  role: string;
  content: string;
  images?: string[];
  at?: string;
  durationMs?: number;
  toolCount?: number;
  subtask?: string;
  kind?: string;
  toolSteps?: ToolStep[];
  // A chat turn that ended without its answer ("error" or "cancelled").
  error?: string;
}

export interface Job {
  id: string;
  // The program's proof that it queued the job (checked by the server only).
  proof?: string;
  kind: string;
  status: "queued" | "running" | "done" | "error" | "cancelled";
  text?: string;
  mode?: string;
  step?: string;
  agentId?: string;
  images?: string[];
  userAt?: string;
  createdAt: string;
  startedAt?: string;
  endedAt?: string;
  error?: string;
  resume?: boolean;
}

export interface TestResult {
  command: string;
  exitCode: number;
  stdout: string;
  stderr: string;
  passed: boolean;
  at: string;
}

export interface Session {
  id: string;
  createdAt: string;
  updatedAt: string;
  goal: string;
  agentId?: string;
  status: string;
  archived?: boolean;
  archivedAt?: string;
  threadMemory?: string;
  messages: Message[] | null;
  testResults?: TestResult[] | null;
  jobs?: Job[] | null;
  failureCode?: string;
}

// An active job that came with the folder: run only after the question
// that names it, answered with its key.
export interface FolderJob {
  id: string;
  confirmKey: string;
}

export interface SessionRead {
  session: Session;
  docs: Record<string, string>;
  // Left out when none.
  folderJobs?: FolderJob[];
  loopRunning: boolean;
  loopStale: boolean;
}

export interface ActivityEvent {
  id: string;
  sessionId: string;
  timestamp: string;
  kind: string;
  title: string;
  detail?: string;
  files?: string[];
  status?: string;
  failureCode?: string;
  harnessCode?: string;
}

export interface Snapshot {
  session: Session;
  loopRunning?: boolean;
  loopStale?: boolean;
  agentLabel?: string;
  agentRunning?: boolean;
  // The questions that wait in the thread (left out when none).
  approvals?: { id: string; command: string; destructive: boolean; sessionId?: string }[];
  folderJobs?: FolderJob[];
  events?: ActivityEvent[] | null;
  at?: string;
}

export interface PendingFileChange {
  path: string;
  changeType: "created" | "modified" | "deleted";
  before?: string;
  after?: string;
  diff?: string;
  // Why the last undo left the file as it was (changed since it was kept).
  undoLeft?: string;
  // Where the keep wrote when the path went through a link of the workspace.
  through?: string;
  // What the link a kept deletion removed held (its undo makes it again).
  beforeLink?: string;
}

// A file an undo left as it was, and why (the undo routes' "left").
export interface LeftFile {
  path: string;
  reason: string;
}

export interface PendingChangeSet {
  id: string;
  sessionId: string;
  createdAt: string;
  // "interrupted": a keep or undo of it was cut short (InterruptedJournal).
  status: "pending" | "kept" | "undone" | "discarded" | "interrupted";
  files: PendingFileChange[] | null;
}

// One file of a keep or undo that was cut short, and what putting the
// originals back does there.
export interface RestoreStep {
  path: string;
  action: "put back" | "removed" | "left";
}

// A keep or undo that was cut short and waits for the user: its journal,
// why it was not rolled back by itself, every file whose original is not
// on disk, and the sets it holds.
export interface InterruptedJournal {
  id: string;
  journal: string;
  source: "application" | "workspace";
  reason: string;
  files: RestoreStep[];
  sets: string[];
}

// A keep or undo cut short that the start rolled back by itself.
export interface RecoveredJournal {
  id: string;
  journal: string;
  restored: string[];
  left: LeftFile[];
}

// A thread's changes as the list route gives them.
export interface ChangesReply {
  changes: PendingChangeSet[] | null;
  left?: LeftFile[] | null;
  interrupted?: InterruptedJournal[] | null;
  recovered?: RecoveredJournal[] | null;
}

export interface AgentView {
  id: string;
  name: string;
  kind: "api" | "local";
  provider?: string;
  baseUrl: string;
  model: string;
  hasKey: boolean;
  hasAPIKey: boolean;
  maskedAPIKey?: string;
  isDefault: boolean;
  createdAt: string;
  // On the reply to a save that gave a key: where it went.
  keyStore?: KeyStore;
  // On the reply to a save that found agents.json unreadable: where it was kept.
  setAside?: string;
}

// A profile that came with a folder (the start-up copy of a workspace's
// agents.json): used for nothing until kept.
export interface FolderProfileView extends AgentView {
  folder: string;
  hadKey: boolean;
  confirmKey: string;
}

export interface AgentsReply {
  agents: AgentView[] | null;
  fromFolders?: FolderProfileView[];
  // agents.json holds no list of profiles: why (a save keeps it beside).
  unreadable?: string;
}

// A container a deployment's record names that does not carry this
// program's label, offered to be taken over.
export interface TakeoverOffer {
  container: string;
  image: string;
  ports: string;
  running: boolean;
  // What the question asks to do with it: "read", "stop" or "remove".
  act?: string;
  confirmKey: string;
}

// The question before a build whose Dockerfile mounts sources that the
// container tool may follow out of the build's copy.
export interface MountsQuestion {
  tool: string;
  mounts: string[];
  confirmKey: string;
}

// The desktop's Secret Service, or without one a file only this user can read.
export interface KeyStore {
  kind: "secret-service" | "file";
  path?: string;
}

export interface StatusEntry {
  path: string;
  x: string;
  y: string;
  category: "staged" | "unstaged" | "untracked" | "unmerged";
}

export interface RepoStatus {
  path: string;
  name: string;
  branch: string;
  head?: string;
  gitAvailable: boolean;
  entries: StatusEntry[];
}

export interface GitStatus {
  gitAvailable: boolean;
  // Only when no repository was found: whether git itself is there.
  gitFound?: boolean;
  entries: StatusEntry[] | null;
  repos: RepoStatus[];
  head?: string;
  reviewFingerprint?: string;
  mergeInProgress?: boolean;
  mergeMessage?: string;
  unmerged?: string[] | null;
  canCompleteMerge?: boolean;
  completeBlocked?: string;
}

export interface QuickCommand {
  id: string;
  label: string;
  command: string;
  args: string[] | null;
  cwd?: string;
  description?: string;
}

export interface RunResult {
  id: string;
  command: string;
  args: string[] | null;
  cwd: string;
  exitCode: number;
  stdout: string;
  stderr: string;
  startedAt: string;
  finishedAt: string;
  timedOut: boolean;
}

export interface EnvView {
  key: string;
  value: string;
  secret: boolean;
  enabled: boolean;
  hasValue: boolean;
  // Enabled, but no command gets it until the user says so (it came with
  // the folder, changed outside this program, or came from a template).
  waiting?: boolean;
}

// What the variables' routes answer: every variable, those that wait (a
// secret's value masked) and the key of the question about them.
export interface VarsReply {
  vars: EnvView[] | null;
  waiting?: EnvView[] | null;
  confirmKey?: string;
  // They waited when the server reopened the folder at start: the page asks
  // as it loads.
  askAtStart?: boolean;
  applied?: string;
  // After a save from the panel: variables added to the files outside the
  // panel since it loaded them, which the save kept.
  kept?: string[] | null;
  // Why they wait, one sentence per reason that applies, naming the
  // variables it holds for.
  reasons?: string[] | null;
}

export interface ChatResult {
  message: string;
  sessionId?: string;
  toolSteps?: ToolStep[];
  toolsAvailable?: boolean;
  agent?: string;
  model?: string;
}

export interface StatusEvent {
  phase?: string;
  verb?: string;
  detail?: string;
  label?: string;
}

export interface Limits {
  profile: string;
  maxParallelLoops: number;
  maxCpuPercent: number;
  maxMemoryPercent: number;
  llamaThreads: number;
  maxContextSize: number;
  maxModelStorageGb: number;
  maxCommandConcurrent: number;
  blockLoopsOnBattery: boolean;
}

export interface ResourcesReply {
  snapshot: {
    os: string;
    arch: string;
    logicalCpus: number;
    cpuPercent: number;
    memoryTotalBytes: number;
    memoryUsedBytes: number;
    memoryAvailableBytes: number;
    diskTotalBytes: number;
    diskUsedBytes: number;
    diskAvailableBytes: number;
    modelsBytes: number;
    workspaceBytes: number;
    appDataBytes: number;
    errors?: string[];
  };
  limits: Limits;
  pressure: string[];
  recommendedProfile: string;
  llamaRunning: boolean;
  llamaModelPath: string;
}

export interface PowerStatus {
  platform: string;
  pluggedIn: boolean;
  source: string;
  batteryPercent?: number;
}

export interface AwakeStatus {
  supported: boolean;
  enabled: boolean;
  pid?: number;
  reason?: string;
}

export interface TokenUsageRow {
  period: string;
  requests: number;
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
}

export interface TokenUsageSummary {
  group: string;
  totalTokens: number;
  promptTokens: number;
  completionTokens: number;
  requests: number;
  rows: TokenUsageRow[] | null;
}

// The settings document; sections the page does not edit travel through
// untouched, because a save replaces the whole document.
export interface Config {
  docs: { autoCommit: boolean; keepLoopDocs?: boolean };
  editor: { inlineCompletions: boolean; formatOnSave: boolean };
  llama?: Record<string, unknown>;
  tests: { command?: string };
  resources?: Record<string, unknown>;
  defaultAgentId?: string;
  nodeToken?: string;
  manager?: Record<string, unknown>;
  commands: { allowAll?: boolean };
  ui: UIConfigRaw;
  threads?: Record<string, { agentId?: string; profileId?: string }>;
  [key: string]: unknown;
}

export interface UIConfigRaw {
  profile?: string;
  explorer?: Partial<ExplorerPrefs>;
  chat?: Partial<ChatPrefs>;
  composer?: Partial<ComposerPrefs>;
  featureFlags?: Partial<FeatureFlags>;
  trackTokenUsage?: boolean;
}

export interface ExplorerPrefs {
  backgroundPollEnabled: boolean;
  treePollMs: number;
  maxConcurrentLists: number;
  listTimeoutMs: number;
  skipGitOnList: boolean;
  idlePrefetchTopLevel: boolean;
  folderBrowserPollMs: number;
}

export interface ChatPrefs {
  streamIdleTimeoutMs: number;
  streamMaxTimeoutMs: number;
}

export interface ComposerPrefs {
  showPermissionsButton: boolean;
  showCoachButton: boolean;
}

export interface FeatureFlags {
  experimentalEnabled: boolean;
  presetThreadsEnabled: boolean;
  modelForgeNavEnabled: boolean;
  loopModesEnabled: boolean;
  tokenUsageEnabled: boolean;
}

export interface UIPrefs {
  explorer: ExplorerPrefs;
  chat: ChatPrefs;
  composer: ComposerPrefs;
  featureFlags: FeatureFlags;
  trackTokenUsage: boolean;
}

// ---- Local models and the runtime ----

export interface CatalogModel {
  id: string;
  name: string;
  version?: string;
  runtime: string;
  format?: string;
  source: string;
  url?: string;
  sizeBytes?: number;
  family?: string;
  parameterSize?: string;
  quantization?: string;
  description?: string;
  tags?: string[];
  installed: boolean;
  installedPath?: string;
  installStatus?: string;
}

export interface InstalledModel {
  id: string;
  name: string;
  path: string;
  runtime: string;
  format?: string;
  source: string;
  sizeBytes?: number;
  copied: boolean;
  installedAt: string;
  available: boolean;
}

export interface DownloadState {
  id: string;
  name: string;
  status: string;
  bytesDownloaded: number;
  bytesTotal: number;
  error?: string;
}

export interface ModelsReply {
  catalog: CatalogModel[] | null;
  // Why the catalog could not be refreshed; the list shown is the last good one.
  catalogError?: string;
  // When the list shown was fetched (RFC 3339).
  catalogUpdatedAt?: string;
  downloads: DownloadState[] | null;
  installed: InstalledModel[] | null;
  modelsDir: string;
  releaseUrl: string;
}

export interface AppRelease {
  version: string;
  tag: string;
  repo: string;
  releaseUrl: string;
}

export interface RuntimeStatus {
  status: string;
  baseUrl?: string;
  modelPath?: string;
  port: number;
  pid?: number;
  reachable: boolean;
  binaryPath?: string;
  binarySource?: string;
  lastError?: string;
  logs?: string[];
}

export interface WarmReply {
  status?: RuntimeStatus;
  warmed?: boolean;
  skipped?: boolean;
  error?: string;
}

export interface LlamaDetect {
  found: boolean;
  path: string;
  source: string;
  bundled: boolean;
}

// ---- Model forge and packages ----

export interface Personality {
  id: string;
  name: string;
  emoji?: string;
  role?: string;
  tone?: string;
  strengths?: string[];
  weaknesses?: string[];
  rules?: string[];
  systemPrompt: string;
  examplePhrases?: string[];
  preferredModel?: string;
  tags?: string[];
  createdAt?: string;
  updatedAt?: string;
}

export interface ExampleMessage {
  role: string;
  content: string;
}

export interface DatasetExample {
  id: string;
  messages: ExampleMessage[];
  tags?: string[];
}

export interface DatasetSummary {
  id: string;
  name: string;
  personalityId?: string;
  examplesCount: number;
  tags?: string[];
  createdAt: string;
  updatedAt: string;
}

export interface Dataset {
  id: string;
  name: string;
  personalityId?: string;
  examples: DatasetExample[] | null;
  tags?: string[];
  createdAt: string;
  updatedAt: string;
}

export interface DatasetValidation {
  ok: boolean;
  examplesCount: number;
  issues: string[] | null;
}

export interface TrainingJob {
  id: string;
  name: string;
  method: string;
  baseModel: string;
  personalityId?: string;
  datasetId?: string;
  outputPath?: string;
  status: string;
  createdAt: string;
  updatedAt: string;
}

export interface PublishTarget {
  id: string;
  label: string;
  implemented: boolean;
  hint?: string;
}

export interface PackageSummary {
  id: string;
  name: string;
  version: string;
  type: string;
  description?: string;
  source: string;
  installedAt: string;
  trusted: boolean;
  trustLevel: string;
  path: string;
}

export interface PackageSource {
  id: string;
  label: string;
  implemented: boolean;
}

export interface AccountPackage {
  id: string;
  name: string;
  packageType: string;
  sourceUrl: string;
  contentHash: string;
}

// ---- Deployments and env templates ----

export interface RuntimeHint {
  available: boolean;
  name?: string;
  path?: string;
  message?: string;
}

export interface RunOption {
  method: string;
  label: string;
  command?: string;
  cwd?: string;
  port?: number;
  requiresRuntime?: boolean;
  notes?: string;
}

export interface PlanComponent {
  name: string;
  type: string;
  group?: string;
  sourcePath?: string;
  language?: string;
  dockerfile?: string;
  port?: number;
  isPublic: boolean;
  serviceType?: string;
  runOptions?: RunOption[];
  warnings?: { level: string; title: string; detail?: string }[];
  extensionId?: string;
}

export interface DeployPlan {
  stackName: string;
  components: PlanComponent[] | null;
  groups: { key: string; name: string; description?: string }[] | null;
  envVars: { key: string; value: string }[] | null;
  notes: string[] | null;
  runtime: RuntimeHint;
}

export interface Deployment {
  id: string;
  name: string;
  target: string;
  status: string;
  revision: number;
  publicUrl?: string;
  runtime?: string;
  image?: string;
  containerName?: string;
  port?: number;
  appPath?: string;
  error?: string;
  createdAt: string;
  updatedAt: string;
}

export interface DeploymentEvent {
  id: string;
  deploymentId: string;
  revision: number;
  phase: string;
  level: string;
  message: string;
  createdAt: string;
}

export interface Extension {
  id: string;
  name: string;
  description: string;
  category: string;
  status: string;
  panelId?: string;
  serviceType?: string;
  tags?: string[];
}

export interface TemplateVar {
  key: string;
  value?: string;
  description?: string;
  secret: boolean;
  required?: boolean;
  source?: string;
}

export interface ComponentTemplate {
  key: string;
  name: string;
  sourcePath: string;
  language?: string;
  vars: TemplateVar[] | null;
  envFile?: string;
  updatedAt?: string;
  source?: string;
}

// ---- Sign-in, manager, sync ----

export interface AuthInfo {
  required: boolean;
  verifyDisabled: boolean;
  authenticated: boolean;
  preview: boolean;
  configured?: boolean;
  loginUrl: string;
  registerUrl: string;
}

export interface AuthUser {
  id: string;
  email: string;
  displayName: string;
}

export interface SyncStatus {
  linked: boolean;
  endpoint: string;
  deviceId: string;
  lastSyncAt: string;
  syncRevision: number;
  cacheRevision: number;
}

export interface NodeInfo {
  version: string;
  deviceType: string;
  runtimeStatus: string;
  tidewellUrl: string;
  workspaceRoot: string;
  authRequired: boolean;
  agents: { id: string; name: string; kind: string; model: string; isDefault: boolean }[];
}

export interface McpServer {
  id: string;
  name: string;
  command: string;
  args: string[] | null;
  enabled: boolean;
  connected: boolean;
  toolCount: number;
  state: "idle" | "waiting_approval" | "starting" | "connected" | "failed";
  reason?: string;
}

export interface PreflightResult {
  estimatedTokens: number;
  contextTokens: number;
  usedPercent: number;
  warning?: string;
  autoChunked?: boolean;
  chunkCount?: number;
  blocked?: boolean;
  agentName?: string;
}
