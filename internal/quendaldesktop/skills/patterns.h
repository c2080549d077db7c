// The package's compiled patterns and the one way skills compile a pattern
// the model sent. Include only from .cc files that need RE2.
#pragma once

#include <memory>
#include <string_view>

#include "internal/shared/core/error.h"

namespace re2 {
class RE2;
}

namespace skills {

// Digits, white space, + - * / ( ) . % and comma: the calculator's input.
const re2::RE2& calcSafeRE();

// The pattern as given (regex) or taken literally, with the engine's
// default (Perl-like) syntax and no flags. Fails with the engine's error.
core::Result<std::shared_ptr<const re2::RE2>> compilePattern(std::string_view pattern, bool regex);

}  // namespace skills
