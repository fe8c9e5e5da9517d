#pragma once
// A benchmark's command line, read against a table of its options. Each option has its name,
// what its value is called in the usage line (empty for a switch, which takes none) and what it
// does with the value; an unknown word, a missing value or a value the option does not take
// prints the usage line, built from the table, and the benchmark ends with 2.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qk_bench {

struct Option {
  std::string_view name;
  std::string_view value;  // shown after the name in the usage line; empty: a switch
  // Takes the option's value (nullptr for a switch); false when the value does not read.
  std::function<bool(const char*)> take;
};

// A switch that sets `out` to `to`.
inline Option switch_option(std::string_view name, bool& out, bool to = true) {
  return {name, {}, [&out, to](const char*) {
            out = to;
            return true;
          }};
}

// `--seconds N`: how long each run lasts, at least one second.
inline Option seconds_option(double& out) {
  return {"--seconds", "N", [&out](const char* v) {
            out = std::max(1.0, std::atof(v));
            return true;
          }};
}

// A width and height given as WxH, both above 0.
inline bool parse_size(const char* text, std::uint32_t& w, std::uint32_t& h) {
  return std::sscanf(text, "%ux%u", &w, &h) == 2 && w > 0 && h > 0;
}

inline Option size_option(std::string_view name, std::uint32_t& w, std::uint32_t& h) {
  return {name, "WxH", [&w, &h](const char* v) { return parse_size(v, w, h); }};
}

// Reads argv[1..] against `options`; false (after printing the usage line) when a word does not read.
inline bool parse_options(int argc, char** argv, std::initializer_list<Option> options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto* o = std::find_if(options.begin(), options.end(), [&](const Option& opt) { return opt.name == arg; });
    bool ok = o != options.end();
    if (ok && o->value.empty()) {
      ok = o->take(nullptr);
    } else if (ok) {
      ok = i + 1 < argc && o->take(argv[++i]);
    }
    if (!ok) {
      std::string usage;
      for (const Option& opt : options) {
        usage += usage.empty() ? "[" : " [";
        usage += opt.name;
        if (!opt.value.empty()) usage.append(" ").append(opt.value);
        usage += "]";
      }
      std::fprintf(stderr, "usage: %s %s\n", argv[0], usage.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace qk_bench
