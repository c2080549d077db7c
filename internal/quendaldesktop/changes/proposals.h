// Whole-file edit proposals read out of a model's free-text answer, and the
// full line listing of two texts that every pending change carries. Pure
// text functions: no files, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/changes/types.h"

namespace changes {

// Above this many lines on either side the diff is replaced by
// kDiffTooLarge.
inline constexpr size_t maxDiffLines = 2000;
inline constexpr std::string_view kDiffTooLarge = "(diff too large to display)";

// One proposal as the markup names it; the store records it like a
// Proposal.
using proposedFile = Proposal;

// Every proposal of the text, in the order of their header lines
// ("=== FILE: path (created|modified|deleted) ===", then an optional fenced
// block holding the full new content). Never fails.
std::vector<proposedFile> ParseProposals(std::string_view text);

// "  " common, "- " only before, "+ " only after, one entry per line, each
// ending in "\n"; empty for byte-equal texts; kDiffTooLarge past the cap.
std::string UnifiedDiff(std::string_view before, std::string_view after);

// The lines UnifiedDiff compares: none for an empty text; "\r\n" read as
// "\n"; a text ending in "\n" ends with one empty line.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace changes
