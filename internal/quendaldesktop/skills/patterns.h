// The package's compiled patterns and the one way skills compile a pattern
// the model sent. Include only from .cc files that need RE2.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace re2 {
class RE2;
}

namespace skills {

// Digits, white space, + - * / ( ) . % and comma: the calculator's input.
const re2::RE2& calcSafeRE();

// The CommonJS forms the codemod rewrites, each with the groups indentation,
// binding and module (or indentation and expression).
const re2::RE2& reDestructRequireSQ();
const re2::RE2& reDestructRequireDQ();
const re2::RE2& reDefaultRequireSQ();
const re2::RE2& reDefaultRequireDQ();
const re2::RE2& reModuleExports();
// A const, let or var declaration whose "{" is not closed on the line.
const re2::RE2& reOpenDestructure();

// The scans: credential rules in order, conflict markers, to-do words and
// generated or thread noise in git paths.
const std::vector<const re2::RE2*>& secretPatterns();
// Whether a match of one of them is a secret: an assignment only when its
// name holds one by secrets::IsSecretName.
bool secretMatchCounts(const re2::RE2* re, std::string_view match);
const re2::RE2& mergeConflictRE();
const re2::RE2& todoRE();
const re2::RE2& noisePathRE();

// The pattern as given (regex) or taken literally, with the engine's
// default (Perl-like) syntax and no flags. Fails with the engine's error.
core::Result<std::shared_ptr<const re2::RE2>> compilePattern(std::string_view pattern, bool regex);

}  // namespace skills
