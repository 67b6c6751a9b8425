/*
 * Matches names against patterns made of stars, question marks, classes and escapes, and lists the
 * directory entries whose names match. Both entry points run the pattern through validate first,
 * so the matching helpers can step past a backslash or through a class without checking for
 * malformed syntax again. matchValid then consumes pattern and name from the left: nextChunk
 * yields a star flag and a star-free chunk, and matchChunk compares that chunk with the front of
 * the name and hands back the remainder.
 */
#include "base/glob.h"

#include <dirent.h>

#include <algorithm>

#include "base/path.h"
#include "base/text.h"

namespace ondrel::glob {

namespace {

const char kBadPattern[] = "syntax error in pattern";

// Reads one class item end (a character, possibly escaped) at p[i]; false when malformed.
bool classChar(std::string_view p, size_t& i, int32_t& c) {
  // A bare "-" or "]" is refused as an item, so either has to be escaped to stand for itself in a
  // class.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  size_t len;
  c = text::DecodeRune(p, i, len);
  if (c < 0) return false;
  i += len;
  return true;
}

// Checks the class starting after "[" at p[i] and, when `ch` >= -1, whether it matches `ch`.
// On success `i` is just past the closing "]".
bool scanClass(std::string_view p, size_t& i, int32_t ch, bool& matched) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool in = false;
  int items = 0;
  while (true) {
    // The bracket closes the class only after at least one item, which makes "[]" malformed. At
    // the end of the pattern classChar fails, so an unclosed class is malformed too.
    if (i < p.size() && p[i] == ']' && items > 0) {
      ++i;
      break;
    }
    int32_t lo, hi;
    if (!classChar(p, i, lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!classChar(p, i, hi)) return false;
    }
    // A hit does not end the loop, because `i` still has to reach the closing bracket. A reversed
    // range such as "z-a" is accepted but contains no character.
    if (lo <= ch && ch <= hi) in = true;
    ++items;
  }
  matched = in != negated;
  return true;
}

bool validate(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      bool unused;
      // No decoded character is as low as -2, so this call checks the syntax and moves `i`; the
      // match result means nothing.
      if (!scanClass(p, i, -2, unused)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches a star-free chunk of the (validated) pattern at the start of `s`; the rest of `s`
// in `rest`.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  size_t i = 0, j = 0;
  while (i < chunk.size()) {
    if (j >= s.size()) return false;
    switch (chunk[i]) {
      case '[': {
        size_t len;
        int32_t c = text::DecodeRune(s, j, len);
        // An invalid byte is compared as U+FFFD and consumes one byte, so "[^a]" accepts it.
        if (c < 0) c = 0xFFFD;
        ++i;
        bool matched;
        scanClass(chunk, i, c, matched);
        if (!matched) return false;
        j += len;
        break;
      }
      case '?': {
        if (s[j] == '/') return false;
        size_t len;
        // Only the length is needed here: "?" takes a whole multi-byte character, or a single byte
        // when it is invalid.
        text::DecodeRune(s, j, len);
        j += len;
        ++i;
        break;
      }
      case '\\':
        ++i;
        [[fallthrough]];
      default:
        if (chunk[i] != s[j]) return false;
        ++i;
        ++j;
    }
  }
  rest = s.substr(j);
  return true;
}

// Splits off the leading stars and the chunk up to the next unescaped, unbracketed star.
void nextChunk(std::string_view& p, bool& star, std::string_view& chunk) {
  star = false;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = p.substr(0, i);
  p.remove_prefix(i);
}

bool matchValid(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    nextChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    // A chunk that ends the pattern must also use up the name; with more pattern to come, a
    // remainder is fine.
    if (matchChunk(chunk, name, rest) && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (star) {
      // Let the star swallow more, never past a "/".
      bool found = false;
      for (size_t k = 0; k < name.size() && name[k] != '/'; ++k) {
        if (matchChunk(chunk, name.substr(k + 1), rest)) {
          // For "*a" on "aba" the chunk first fits at the front with "ba" left over. The loop goes
          // on until the final "a", which leaves nothing.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    return false;
  }
  return name.empty();
}

}  // namespace

Result<bool> Match(std::string_view pattern, std::string_view name) {
  if (!validate(pattern)) return Error(kBadPattern);
  return matchValid(pattern, name);
}

Result<std::vector<std::string>> Glob(std::string_view dir, std::string_view pattern) {
  if (!validate(pattern)) return Error(kBadPattern);
  std::vector<std::string> names;
  std::string d(dir);
  if (DIR* dp = ::opendir(d.empty() ? "." : d.c_str())) {
    while (struct dirent* e = ::readdir(dp)) {
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      if (matchValid(pattern, n)) names.emplace_back(n);
    }
    ::closedir(dp);
  }
  // readdir promises no order. Sorting the bare names is enough because the same directory is then
  // put before each of them.
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = path::Join(dir, n);
  return names;
}

}  // namespace ondrel::glob
