// Where a run stands, kept in loop-progress.json so a stopped run can be
// resumed, and inferred from the thread's chat when that document is empty.
#include <re2/re2.h>

#include <chrono>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace agentrun {
namespace {

const RE2& subtaskInSummary() {
  static const RE2 re(R"(Subtask (\d+)/(\d+))");
  return re;
}

// Only the upper end is held. In a plan of 5 subtasks a place of 5 or 9 comes back as 4, so a run
// that finished its last subtask but was not yet verifying takes that one again. An empty plan
// returns the index as it is, and so does a negative one; loadSavedProgress raises negatives to 0
// itself.
int clampIndex(int idx, size_t count) {
  if (count > 0 && idx >= static_cast<int>(count)) return static_cast<int>(count) - 1;
  return idx;
}

// Reads the same keys that progressObject writes, so a new field has to be added in both. The
// proof is no part of savedProgress; loadSavedProgress reads it separately.
core::Status fromJson(const jsonutil::Json& j, savedProgress& p) {
  if (!j.is_object()) return core::Fail("loop progress is not an object");
  jsonutil::ObjectReader r(j);
  r("chunkIdx", p.chunk_idx)("priorSummary", p.prior_summary)("round", p.round)(
      "retryHint", p.retry_hint)("verify", p.verify)("summary", p.summary);
  return r.status();
}

}  // namespace

// Casting to whole seconds drops the fraction before the time is formatted.
std::string nowLocal() {
  return core::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(core::Now()));
}

namespace {

// A run resumes from its saved place by itself (a job, a run left running
// at the end of the program): only from one this program saved for that
// thread of this folder. The proof covers the document as encodeSavedProgress
// writes it.
constexpr std::string_view kProgressKind = "loop-progress";

// The one place that lays out the document, shared by the text the proof covers and the text that
// is stored. The strings are trimmed here, so a place that is saved, read back and encoded again
// gives the same bytes, which the check in loadSavedProgress relies on.
jsonutil::Object progressObject(const savedProgress& p) {
  return jsonutil::Object()
      .Put("chunkIdx", p.chunk_idx)
      .PutOmitEmpty("priorSummary", core::TrimSpaceCopy(p.prior_summary))
      .PutOmitEmpty("round", p.round)
      .PutOmitEmpty("retryHint", core::TrimSpaceCopy(p.retry_hint))
      .PutOmitEmpty("verify", p.verify)
      .PutOmitEmpty("summary", core::TrimSpaceCopy(p.summary));
}

}  // namespace

// These exact bytes go into the proof. A change to the keys, their order or the closing newline
// makes places saved earlier fail their check.
std::string encodeSavedProgress(const savedProgress& p) {
  return jsonutil::Marshal(progressObject(p).Build()) + "\n";
}

std::string encodeOwnProgress(const savedProgress& p, const provenance::Proofs& proofs,
                              const std::string& id) {
  // The proof cannot cover itself, so it is made over the text without it and then added as one
  // more key.
  const std::string proof = proofs.Make(kProgressKind, id, encodeSavedProgress(p));
  return jsonutil::Marshal(progressObject(p).PutOmitEmpty("proof", proof).Build()) + "\n";
}

namespace {

// The proof a saved place carries, as the ledger names its state.
std::string proofOf(const savedProgress& p, const provenance::Proofs& proofs,
                    const std::string& id) {
  return proofs.Make(kProgressKind, id, encodeSavedProgress(p));
}

}  // namespace

// Errors do not reach the caller: a run goes on even when its place cannot be kept, and the loss
// shows later as a resume that falls back to the chat.
void saveOwnProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                     const savedProgress& p) {
  if (!store) return;
  std::string text;
  std::string proof;
  try {
    const provenance::Proofs proofs = store->FolderProofs();
    text = encodeOwnProgress(p, proofs, id);
    // Made from the same place and thread as the proof inside the text, so the ledger's state can
    // be matched with the one read from the document.
    proof = proofOf(p, proofs, id);
  } catch (...) {
    // Nothing has been written yet, so both the ledger and the document stay as they were.
    return;
  }
  // The ledger first: only the place saved last is one to resume from, never
  // an older copy of the document.
  auto ledger = store->FolderLedger();
  if (ledger && !proof.empty()) {
    if (auto st = ledger->Set(kProgressKind, id, proof); !st) {
      core::Logf("quendal: the run of the thread {} keeps no place to resume from: {}",
                 core::GoQuote(id), st.error().message());
      // The document is left alone too, since a new text that the ledger does not know would be
      // refused on resume.
      return;
    }
  }
  if (store->SaveDoc(ctx, id, kProgressDoc, text) && ledger) {
    ledger->Saved(kProgressKind, id, proof);
  }
}

// Leaves verify and summary at their defaults, so a run resumed from here goes back into its
// rounds.
void saveSavedProgressWithRetry(const core::ContextPtr& ctx, docs::Store* store,
                                const std::string& id, int chunk_idx, int round,
                                std::string_view prior_summary, std::string_view retry_hint) {
  saveOwnProgress(ctx, store, id,
                  {.chunk_idx = chunk_idx,
                   .prior_summary = std::string(prior_summary),
                   .round = round,
                   .retry_hint = std::string(retry_hint)});
}

// The summary is stored with the place because a run resumed here skips the rounds and could not
// rebuild it. No retry note is kept.
void saveVerifyProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                        int chunk_idx, int round, std::string_view prior_summary,
                        std::string_view summary) {
  saveOwnProgress(ctx, store, id,
                  {.chunk_idx = chunk_idx,
                   .prior_summary = std::string(prior_summary),
                   .round = round,
                   .verify = true,
                   .summary = std::string(summary)});
}

// Gives a place only when the document parses, its proof holds and the ledger calls it current.
// Whatever check fails, the caller gets nullopt, and resumePoint then works the place out from the
// chat.
std::optional<savedProgress> loadSavedProgress(const core::ContextPtr& ctx, docs::Store* store,
                                               const std::string& id) {
  if (!store) return std::nullopt;
  auto text = store->ReadDoc(ctx, id, kProgressDoc);
  // clearSavedProgress leaves an empty document behind, so blank text means no saved place.
  if (!text || core::TrimSpace(*text).empty()) return std::nullopt;
  auto j = jsonutil::Parse(*text);
  if (!j) return std::nullopt;
  savedProgress p;
  if (!fromJson(*j, p)) return std::nullopt;
  std::string proof;
  if (!jsonutil::ObjectReader(*j)("proof", proof).status()) return std::nullopt;
  // The proof is checked against the parsed fields encoded anew, so spacing in the stored text
  // does not matter while a changed field does. The thread's id goes in as well, which ties the
  // place to its thread.
  if (!store->FolderProofs().Holds(kProgressKind, id, encodeSavedProgress(p), proof)) {
    provenance::LogInert("the saved place of the run of the thread " + core::GoQuote(id),
                         "is not resumed from");
    return std::nullopt;
  }
  // An older copy of the place (a checkout, a restored backup), or one of a
  // run that ended since, is no place to resume from.
  auto ledger = store->FolderLedger();
  // Without a ledger the place is refused too: the proof shows where a document came from, not
  // whether it is the newest.
  if (!ledger ||
      ledger->Stand(kProgressKind, id, proof).standing != provenance::Ledger::Standing::kCurrent) {
    core::Logf(
        "quendal: the saved place of the run of the thread {} is not resumed from: it is not the "
        "place the run saved last",
        core::GoQuote(id));
    return std::nullopt;
  }
  // Has to come after the proof check, which encodes p as it was stored. The index is later used
  // to reach into the subtask list, so it must not be negative.
  if (p.chunk_idx < 0) p.chunk_idx = 0;
  return p;
}

// Runs the full check, log lines included, so that a yes here means a place loadSavedProgress
// would accept.
bool HasSavedProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id) {
  return loadSavedProgress(ctx, store, id).has_value();
}

void clearSavedProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id) {
  if (!store) return;
  // The run ended: no copy of any place it saved is resumed from.
  if (auto ledger = store->FolderLedger()) {
    // The empty state replaces the last saved proof in the ledger. If that fails it is just
    // logged, and the document is still emptied below.
    if (auto st = ledger->Set(kProgressKind, id, "", "ended"); !st) {
      core::Logf("quendal: the end of the run of the thread {} is not in {}: {}", core::GoQuote(id),
                 ledger->path(), st.error().message());
    }
  }
  (void)store->SaveDoc(ctx, id, kProgressDoc, "");
}

// A saved place wins outright over the chat and the two are not mixed. An inferred place has no
// round or retry note, so those keep their defaults.
ResumePosition resumePoint(const docs::Session& record, const std::vector<std::string>& chunks,
                           const std::optional<savedProgress>& saved) {
  ResumePosition pos;
  if (saved) {
    pos.chunk_idx = clampIndex(saved->chunk_idx, chunks.size());
    pos.prior_summary = saved->prior_summary;
    pos.round = saved->round;
    pos.retry_hint = core::TrimSpaceCopy(saved->retry_hint);
    return pos;
  }
  auto [idx, prior] = inferProgressFromSession(record);
  pos.chunk_idx = clampIndex(idx, chunks.size());
  pos.prior_summary = std::move(prior);
  return pos;
}

// Turns 1-based subtask numbers into the 0-based index of the next one: if the highest number
// found is 3, the result is 3, which is the fourth subtask. The second value lists the finished
// work, one line per item, in the form RunState keeps in prior.
std::pair<int, std::string> inferProgressFromSession(const docs::Session& record) {
  int highest = 0;
  std::vector<std::string> done;
  for (const auto& m : record.messages) {
    if (m.kind != "subtask_done" && m.kind != "goal_done") continue;
    for (const auto& line : core::Split(m.content, "\n")) {
      std::string n_text;
      if (!RE2::PartialMatch(line, subtaskInSummary(), &n_text)) continue;
      int n = 0;
      try {
        n = std::stoi(n_text);
      } catch (...) {
        // stoi throws when the number does not fit an int; such a line is skipped and the scan
        // goes on.
        continue;
      }
      // The line must start with the marker and also name its subtask, because the pattern was
      // tested first. "CHUNK_DONE: Subtask 2/5 parser added" gives "- Subtask 2/5 parser added".
      if (std::string summary = extractMarkerSummary(line, "CHUNK_DONE:"); !summary.empty()) {
        done.push_back("- " + summary);
      } else if (line.find("done") != std::string::npos) {
        // "**Subtask 2/5: done" becomes "- 2/5: done"; a line without that prefix is kept whole.
        std::string_view rest = core::TrimPrefix(line, "**Subtask");
        done.push_back("- " + core::TrimSpaceCopy(rest));
      }
      // Counts the number even when no summary line was added, and takes the maximum so that
      // repeated or out-of-order messages do not move the place back.
      highest = std::max(highest, n);
    }
  }
  if (highest > 0) return {highest, core::Join(done, "\n")};
  // Reached when no finished subtask was found in the messages.
  for (const auto& step : record.steps) {
    if (step.name != "plan") continue;
    std::string n_text;
    if (RE2::PartialMatch(step.summary, subtaskInSummary(), &n_text)) {
      int n = 0;
      try {
        n = std::stoi(n_text);
      } catch (...) {
        n = 0;
      }
      // The plan step names the subtask being worked on, not a finished one, hence the minus one:
      // "Subtask 3/7" resumes at index 2, the third subtask.
      if (n > 0) return {n - 1, ""};
    }
  }
  return {0, ""};
}

}  // namespace agentrun
