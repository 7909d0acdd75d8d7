/*
 * Turns doubles and strings into message text. number, list_number and list share one path:
 * shortest splits std::to_chars's shortest round-trip scientific output into a digit string and
 * the exponent of its first digit, and positional lays those digits out without an exponent. Each
 * entry point first answers non-finite values and zeros itself, because shortest needs a finite
 * non-zero value. six_digits uses printf formatting instead, and quoted only escapes text.
 */
#include "korvex/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace korvex::fmt {
namespace {

// Shortest round-trip digits of |x| (finite, non-zero) and the decimal exponent of the first digit.
struct Digits {
  std::string digits;
  int exponent = 0;
};

Digits shortest(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  // atoi reads the signed exponent after 'e'; 125 prints as "1.25e+02", which gives digits "125"
  // and exponent 2.
  d.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  return d;
}

// Positional notation of the digits; `whole_suffix` is appended when there is no fraction.
std::string positional(const Digits& d, bool negative, std::string_view whole_suffix) {
  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Digits "125" with exponent -2 give "0." plus one zero plus "125", that is 0.0125; exponent 3
  // takes the next branch, giving "1250", and exponent 1 the last one, giving "12.5".
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    out += whole_suffix;
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

std::string special(double x) {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

std::string number(double x) {
  if (!std::isfinite(x)) return special(x);
  // Zero is answered here because shortest needs a non-zero value, and signbit keeps the sign of
  // -0.0, which == 0.0 cannot see.
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  return positional(shortest(x), std::signbit(x), "");
}

std::string list_number(double x) {
  if (!std::isfinite(x)) return special(x);
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  const double a = std::fabs(x);
  const Digits d = shortest(x);
  if (a < 1e-4 || a >= 1e16) {
    std::string out = std::signbit(x) ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    // to_string prints the bare exponent: 0.00001 gives "1e-5" and 1.5e20 gives "1.5e20", with no
    // '+' and no padding.
    out += std::to_string(d.exponent);
    return out;
  }
  return positional(d, std::signbit(x), ".0");
}

std::string list(std::span<const double> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += list_number(xs[i]);
  }
  out += ']';
  return out;
}

std::string six_digits(double x) {
  if (std::isnan(x)) return "nan";
  if (!std::isfinite(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0.0) return "0";
  char buf[80];
  // The exponent of the exact value: %g takes that of the rounded one (9.999995e-5 gives 0.0001). No
  // double lies within 1e-19 (relative) below a power of ten, so forty digits never round up into one.
  std::snprintf(buf, sizeof buf, "%.40e", x);
  const int e = std::atoi(std::strchr(buf, 'e') + 1);
  std::string out;
  std::string exponent;
  if (e < -4 || e > 5) {
    std::snprintf(buf, sizeof buf, "%.5e", x);
    out = buf;
    const auto at = out.find('e');
    exponent = out.substr(at);
    out.resize(at);
  } else {
    // 5 - e decimals leave six significant digits: e = -1 gives "%.6f", so 0.95 prints as
    // "0.950000" before trimming.
    std::snprintf(buf, sizeof buf, "%.*f", 5 - e, x);
    out = buf;
  }
  // Zeros are trimmed only after a '.', so a whole number such as 100000 keeps them. In exponent
  // form the mantissa is trimmed before the exponent is put back.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out + exponent;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned char lets 0x80 and above, such as UTF-8 sequences, pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvex::fmt
