// A small command-line flag set in the manner of Go's flag package: each flag
// may be written with one or two leading dashes; a value follows as the next
// argument or after "="; a boolean flag alone means true and takes a value
// only after "="; "--" or the first non-flag argument ends the flags.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace launcher {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void Bool(bool* target, std::string name, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(int* target, std::string name, int def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses the arguments after the program name. On an error the problem and
  // the flag list go to `err`; a help request writes the flag list.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  void PrintDefaults(std::ostream& out) const;

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    std::string name, usage, def_text;
    Kind kind;
    void* target;
  };
  const Flag* find(const std::string& name) const;
  // "" on success, else the problem.
  std::string set(const Flag& f, const std::string& value) const;
  void usage(std::ostream& out) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace launcher
