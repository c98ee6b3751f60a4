#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "pkg/cli/flag.h"

namespace brannock::cli {

// The texts an App writes for its help and hidden options, from its flags in declaration order.
// Hidden flags appear in none of them.

// "usage: <app> [<flags>]", an empty line, "Flags:", then two columns: "-h, --help" or, for an
// option without a short form, four blanks and "--name"; "=<placeholder>" for options that take a
// value; the help text wrapped to `width` columns. A first column of 30 characters or more puts its
// help on the next line.
std::string FormatHelp(std::string_view app, const std::deque<Flag>& flags, int width);

// A roff manual page (.TH, NAME, SYNOPSIS, OPTIONS with one .TP entry per option).
std::string FormatManPage(std::string_view app, const std::deque<Flag>& flags);

// Completion candidates for a command line whose words (after the program name) are `words`, the
// last one being the word under the cursor: the "--name" forms that start with that word, one per
// line, when it is empty or starts with '-'; nothing after "--" or after an option that waits for
// its value (the shell then completes file names).
std::string Completions(std::span<const std::string> words, const std::deque<Flag>& flags);

// Scripts that, once sourced, make bash or zsh complete `app` by running
// `<app> --completion-bash <words...>`.
std::string BashCompletionScript(std::string_view app);
std::string ZshCompletionScript(std::string_view app);

}  // namespace brannock::cli
