/*
 * Maps file extensions to media types and guesses a type from the leading bytes of content; the
 * two halves share no state. TypeByExtension builds one table on its first call: the built-in
 * entries go in first, then LoadHost passes lines of the host's files through set, which validates
 * the type and adds a charset to text types. An entry lands in two maps, one keyed by the spelling
 * given and one by its lower-case form, and Lookup asks them in that order. DetectContentType
 * tests signatures in a fixed order, returns at the first match and falls back on a scan for
 * control bytes.
 */
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/fileserve.h"
#include "http/mime_table.h"

namespace ondrel::http {
namespace mime {
namespace {

// The constructor copies these rows without passing through set, so each must be written in its
// final form: key in lower case with its dot, charset already present on text types.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".ehtml", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".shtml", "text/html; charset=utf-8"},
    {".ics", "text/calendar; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".text", "text/plain; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},

    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".webp", "image/webp"},
    {".xbm", "image/x-xbitmap"},

    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".mp4", "video/mp4"},
    {".ogv", "video/ogg"},

    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".ps", "application/postscript"},
    {".apk", "application/vnd.android.package-archive"},
    {".bin", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eml", "message/rfc822"},
    {".gz", "application/gzip"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".wasm", "application/wasm"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".zip", "application/zip"},
};

// The cast makes bytes from 0x80 up compare as large values whether or not char is signed, so
// non-ASCII is rejected along with controls, space, DEL and the separators.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes what follows the first ";" of a media type. Keys compare without case and blanks around
// "=" are ignored; "charset=" with nothing after it counts as absent.
bool HasCharsetParam(std::string_view params) {
  for (const std::string& p : text::Split(params, ";")) {
    std::string_view kv = TrimBlanks(p);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = LowerExt(TrimBlanks(kv.substr(0, eq)));
    if (key == "charset" && !TrimBlanks(kv.substr(eq + 1)).empty()) return true;
  }
  return false;
}

// Splits a line at `sep`, as a field list.
std::vector<std::string_view> Fields(std::string_view line, char sep) {
  // Empty fields are kept so that positions stay fixed: "50::*.x" gives "50", "" and "*.x". The
  // views point into `line` and die with it.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = line.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, pos - start));
    start = pos + 1;
  }
}

// Runs of blanks count as one separator and no empty field is produced, which is what lets
// loadTypes read the first byte of a field unchecked. The views borrow from `line`.
std::vector<std::string_view> WhitespaceFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && ws(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    // After trailing blanks i equals start at the end of the line; the test keeps that empty piece
    // out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string LowerExt(std::string_view ext) {
  std::string out(ext);
  for (char& c : out) {
    // Starts over from the untouched `ext`, since `out` may already be partly converted.
    if (static_cast<unsigned char>(c) >= 0x80) return text::ToLower(ext);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// emplace leaves an existing key alone, so if an extension were listed twice in kBuiltin the first
// row would count. In set, by contrast, the last write counts.
ExtensionTable::ExtensionTable() {
  for (const auto& [ext, type] : kBuiltin) {
    exact_.emplace(ext, type);
    lower_.emplace(ext, type);
  }
}

// Validation comes before any write, so a false return leaves both maps as they were. On success
// an existing entry for the same key is replaced; callers that want the earlier entry to win must
// check first, as loadGlobs does.
bool ExtensionTable::set(std::string_view ext, std::string_view type) {
  // A media type is type "/" subtype, both tokens, optionally followed by parameters.
  std::string_view params;
  std::string_view base = type;
  if (auto semi = type.find(';'); semi != std::string_view::npos) {
    base = type.substr(0, semi);
    params = type.substr(semi + 1);
  }
  base = TrimBlanks(base);
  // Splitting at the first slash is enough: "/" is no token character, so a second one, as in
  // "a/b/c", fails the subtype check.
  auto slash = base.find('/');
  if (slash == std::string_view::npos || !IsToken(base.substr(0, slash)) ||
      !IsToken(base.substr(slash + 1))) {
    return false;
  }
  std::string value(type);
  // Rebuilds the value with a lower-case base and the parameters kept as written: "text/X-Foo;a=B"
  // becomes "text/x-foo; a=B; charset=utf-8". Other types, and text types that name a charset, are
  // stored unchanged.
  if (type.starts_with("text/") && !HasCharsetParam(params)) {
    value = LowerExt(base);
    std::string_view rest = TrimBlanks(params);
    if (!rest.empty()) {
      value += "; ";
      value += rest;
    }
    value += "; charset=utf-8";
  }
  // The copy must come before the move, or exact_ would receive a moved-from string. Spellings
  // such as ".C" and ".c" stay apart in exact_ but share one key in lower_, where the later call
  // wins.
  exact_[std::string(ext)] = value;
  lower_[LowerExt(ext)] = std::move(value);
  return true;
}

// The result tells only whether the file could be opened. A file without a single usable line
// still returns true, and LoadHost then looks no further.
bool ExtensionTable::loadGlobs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the LF; a CR left by CRLF line ends would otherwise become part of the
    // last field, often the extension.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // weight:type:glob[:flags...]
    std::vector<std::string_view> f = Fields(line, ':');
    // These length checks must precede the next line, which indexes f[0][0], f[2][0] and f[2][1].
    // Three characters is the shortest useful glob, as in "*.c".
    if (f.size() < 3 || f[0].empty() || f[2].size() < 3) continue;
    if (f[0][0] == '#' || f[2][0] != '*' || f[2][1] != '.') continue;
    // Drops the "*" but keeps the dot, the form the keys have: "*.tar.gz" becomes ".tar.gz".
    std::string_view ext = f[2].substr(1);
    // Only plain extensions; several dots (".tar.gz") are fine.
    if (ext.find_first_of("?*[") != std::string_view::npos) continue;
    // The file is ordered by weight: the first entry for an extension wins.
    if (exact_.contains(std::string(ext))) continue;
    (void)set(ext, f[1]);
  }
  return true;
}

// Reads lines of the form "type ext ext ...", with extensions written without a dot. There is no
// check for existing entries, so set overwrites them; a file that cannot be opened is passed over.
void ExtensionTable::loadTypes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string_view> f = WhitespaceFields(line);
    // A type with no extensions adds nothing. Testing the size first also keeps f[0] from being
    // read on a blank line.
    if (f.size() <= 1 || f[0][0] == '#') continue;
    for (size_t i = 1; i < f.size(); ++i) {
      // A field that starts with "#" opens a comment running to the end of the line, so the
      // remaining fields are not extensions.
      if (f[i][0] == '#') break;
      std::string ext(1, '.');
      ext.append(f[i]);
      (void)set(ext, f[0]);
    }
  }
}

void ExtensionTable::LoadHost(const std::vector<std::string>& globsFiles,
                              const std::vector<std::string>& typesFiles) {
  for (const std::string& g : globsFiles) {
    if (loadGlobs(g)) return;
  }
  for (const std::string& t : typesFiles) loadTypes(t);
}

// With the built-in rows ".JPG" misses exact_ and is found in lower_ as ".jpg". The exact map goes
// first so that a host entry whose case matters, such as ".C", can differ from ".c".
std::string ExtensionTable::Lookup(std::string_view ext) const {
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(LowerExt(ext)); it != lower_.end()) return it->second;
  return "";
}

const std::vector<std::string>& HostGlobsFiles() {
  static const std::vector<std::string> files = {"/usr/local/share/mime/globs2",
                                                 "/usr/share/mime/globs2"};
  return files;
}

const std::vector<std::string>& HostTypesFiles() {
  static const std::vector<std::string> files = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                 "/etc/apache/mime.types",
                                                 "/etc/httpd/conf/mime.types"};
  return files;
}

}  // namespace mime

std::string TypeByExtension(std::string_view ext) {
  // Built once, on first use; read-only afterwards, so lookups need no lock.
  static const mime::ExtensionTable table = [] {
    // Filling a local inside the lambda lets the static itself be const although LoadHost modifies
    // the table. Host files changed after the first call are not picked up by the running process.
    mime::ExtensionTable t;
    t.LoadHost(mime::HostGlobsFiles(), mime::HostTypesFiles());
    return t;
  }();
  return table.Lookup(ext);
}

// ---- Content sniffing over the first 512 bytes ----

namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// data[i] & mask[i] == pat[i] for every i, optionally after leading white space.
struct MaskedSig {
  // Must be at least as long as `pat`, because MatchMasked indexes it by the length of `pat`.
  // Where a mask byte is 0 the pattern byte must be 0 too, or the signature could not match; such
  // a position accepts any value.
  std::string_view mask;
  std::string_view pat;
  // Honoured only in the loop over kTextMasked; the other loops in DetectContentType pass the
  // unskipped data whatever this says.
  bool skipWS;
  std::string_view type;
};

struct ExactSig {
  std::string_view prefix;
  std::string_view type;
};

// Tag openers: upper-case letters compare without case, and a blank or ">" must follow.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

using namespace std::string_view_literals;

// Before the images: markup, documents and byte-order marks.
const MaskedSig kTextMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"sv},
};
const ExactSig kDocExact[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
};
// The zero positions accept any byte but must exist, so even the two-byte marks need four bytes of
// data. The sv suffix keeps those zeros in the length; conversion from a plain C string would stop
// at the first one.
const MaskedSig kBOMs[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"sv},
};

bool MatchHtml(std::string_view data, std::string_view tag) {
  // The extra byte is the terminator read after the loop.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clears the bit that separates ASCII cases: 'h' 0x68 becomes 'H' 0x48. It applies only where
    // the tag has a letter, since it would also turn the '1' of "<H1" (0x31) into 0x11.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // Without this test the tag "<B" would also accept "<button" or any other longer name.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool MatchMasked(std::string_view data, const MaskedSig& s) {
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i])) {
      return false;
    }
  }
  return true;
}

// Reads four bytes unchecked; the caller guarantees them. 00 00 00 18 gives 24.
uint32_t BigEndian32(std::string_view d) {
  return (uint32_t{static_cast<unsigned char>(d[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(d[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[2])} << 8) |
         uint32_t{static_cast<unsigned char>(d[3])};
}

// An ISO base media "ftyp" box whose major or a compatible brand begins with "mp4".
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = BigEndian32(data);
  // The whole box must lie within the sniffed bytes, which keeps the brand reads below in range. A
  // size of 0 passes here, but the loop then has nothing to visit and the answer is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // For a box of 24 bytes this compares the brands at 8, 16 and 20. Three characters are compared,
  // so "mp41" and "mp42" both match.
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// Gives an answer for any input; an empty one ends as plain text. Only markup and the final scan
// ignore leading white space, while binary signatures must start at byte 0.
std::string DetectContentType(std::string_view head) {
  std::string_view data = head.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS]))) {
    ++firstNonWS;
  }
  std::string_view afterWS = data.substr(firstNonWS);

  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(afterWS, tag)) return "text/html; charset=utf-8";
  }
  for (const MaskedSig& s : kTextMasked) {
    if (MatchMasked(s.skipWS ? afterWS : data, s)) return std::string(s.type);
  }
  for (const ExactSig& s : kDocExact) {
    if (data.starts_with(s.prefix)) return std::string(s.type);
  }
  for (const MaskedSig& s : kBOMs) {
    if (MatchMasked(data, s)) return std::string(s.type);
  }

  static const ExactSig kImagesExact1[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
  };
  for (const ExactSig& s : kImagesExact1) {
    if (data.starts_with(s.prefix)) return std::string(s.type);
  }
  // Bytes 4 to 7 hold the RIFF chunk size and are masked out. RIFF is shared with AVI and WAVE
  // below, so the form name at offset 8 tells them apart.
  static const MaskedSig kWebP{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                               "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"sv};
  if (MatchMasked(data, kWebP)) return std::string(kWebP.type);
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";

  // The letter A is written \x41 after \x00 because a hex escape takes in every hex digit that
  // follows, and "\x00A" would be read as one character.
  static const MaskedSig kAudioVideo[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false,
       "audio/aiff"sv},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"sv},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"sv},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"sv},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false,
       "video/avi"sv},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
       "audio/wave"sv},
  };
  for (const MaskedSig& s : kAudioVideo) {
    if (MatchMasked(data, s)) return std::string(s.type);
  }
  if (MatchMP4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // Embedded OpenType: "LP" at offset 34.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  // No prefix in this table begins another, so the order of its rows does not affect the result.
  static const ExactSig kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"sv},
      {"OTTO"sv, "font/otf"sv},
      {"ttcf"sv, "font/collection"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  for (const ExactSig& s : kRest) {
    if (data.starts_with(s.prefix)) return std::string(s.type);
  }

  // Tab, LF, FF, CR and ESC (0x1B) are allowed, and bytes from 0x80 up pass without any check of
  // their encoding. One NUL within the sniffed bytes is enough for octet-stream.
  for (char c : afterWS) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ondrel::http
