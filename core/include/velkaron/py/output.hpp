// Output: figures as Python formats them and console lines written through
// Python, so that a replaced sys.stdout and test capture see them. Nothing
// here writes to C++ streams. A new helper that prints or formats goes here.
#pragma once

#include <string>
#include <string_view>
#include <velkaron/py/convert.hpp>

namespace velkaron::py {

// format(value, format_spec), exactly as Python prints figures.
std::string format(nb::handle value, const char *format_spec);
std::string format(double value, const char *format_spec);

// print(color + tag + msg + reset) through builtins.print.
void console_line(const char *color, const char *tag, std::string_view msg);

// sys.stdout, looked up at each call: write(text) and flush().
void stdout_write(std::string_view text);
void stdout_flush();

}  // namespace velkaron::py
