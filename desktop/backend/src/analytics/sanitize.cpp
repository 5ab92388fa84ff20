/*
 * Replaces home directories, paths, file names and user names in an error message with a marker.
 * sanitize_error_message runs the stages in a fixed order: homes on the raw bytes, then paths,
 * file names and names on decoded characters, and finally the joining of markers and the
 * shortening. The stages share no state beyond the text and the user names that the first one
 * collects for a later one. The file name stage is a set of heuristics on words, extensions and
 * what stands before a name.
 */
#include "analytics/sanitize.hpp"

#include "analytics/media_extensions.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace nembrosa::analytics {

namespace {

// Besides the media the program accepts (kMediaExtensions): media it does not
// take that users still keep and name, partial downloads, models, documents
// and other files an error can name.
constexpr std::array<std::u32string_view, 39> kOtherExtensions = {
    U"mpg",  U"mpeg", U"m4v",  U"ts",   U"mka",  U"caf",  U"wave", U"aif",  U"aiff", U"amr",
    U"3gp",  U"part", U"bin",  U"gguf", U"ggml", U"onnx", U"safetensors", U"pt", U"txt", U"json",
    U"srt",  U"vtt",  U"pdf",  U"docx", U"doc",  U"md",   U"csv",  U"log",  U"toml", U"yaml",
    U"yml",  U"zip",  U"exe",  U"dll",  U"so",   U"dylib", U"app", U"dmg",  U"tmp"};

// Words that end the search back for a file name with spaces. They must be in lower case, because
// is_cue_word lowers the word first, and the array size has to grow with the list.
constexpr std::array<std::u32string_view, 27> kCueWords = {
    U"file",    U"for",  U"from", U"at",     U"in",     U"to",      U"of",    U"open",   U"opening",
    U"read",    U"reading", U"load", U"loading", U"decode", U"decoding", U"save", U"saving", U"write",
    U"writing", U"model", U"audio", U"path",  U"named",  U"called",  U"with",  U"and",    U"the"};

// Its angle brackets are path boundaries, so replace_file_names sees them as separators and does
// not stretch a name back across a marker.
const std::u32string kMarker = U"<path>";
// A file name with spaces is looked for this many words back at most.
constexpr int kMaxNameWords = 16;

bool is_white_space(char32_t c) {
  // The Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
bool is_trailing_punct(char32_t c) {
  return c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?';
}
bool is_separator(char32_t c) { return c == '/' || c == '\\'; }
bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char32_t c) { return is_ascii_alnum(c) || (c > 0x7F && g_unichar_isalnum(static_cast<gunichar>(c))); }
// Maps one character to one character, so positions in a lowered text also fit the original;
// replace_names depends on that.
char32_t lower(char32_t c) { return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))); }

std::u32string lowered(std::u32string_view s) {
  std::u32string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::u32string_view without_trailing_punct(std::u32string_view w) {
  while (!w.empty() && is_trailing_punct(w.back())) w.remove_suffix(1);
  return w;
}

std::size_t utf8_length(std::u32string_view s) { return encode_utf8(s).size(); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty search string would match at the same place for ever.
  if (from.empty()) return;
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out.append(to);
    // Goes on behind the match, so the replacement text is not searched again.
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// Stage 1: the homes are replaced; the user names are returned.
std::vector<std::u32string> replace_homes(std::string& text, const EnvLookup& env) {
  std::vector<std::string> homes, names;
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (auto v = env(var)) homes.push_back(std::move(*v));
  }
  for (const char* var : {"USER", "USERNAME", "LOGNAME"}) {
    if (auto v = env(var)) names.push_back(std::move(*v));
  }
  std::vector<std::string> forms;
  for (std::string home : homes) {
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    // With the closing separators gone, "/" is empty and "C:\" is "C:". Replacing such short
    // strings would hit unrelated text.
    if (home.size() < 4) continue;
    const auto last_sep = home.find_last_of("/\\");
    // The last part of the home also counts as a user name: "/home/ann" adds "ann".
    names.push_back(last_sep == std::string::npos ? home : home.substr(last_sep + 1));
    // A message may spell the home with either separator, so "C:\Users\ann" is also looked for as
    // "C:/Users/ann".
    std::string slashes = home, backslashes = home;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
    forms.push_back(std::move(slashes));
    forms.push_back(std::move(backslashes));
    forms.push_back(std::move(home));
  }
  for (const auto& form : forms) replace_all(text, form, kPathMarker);

  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::u32string> kept;
  for (const auto& name : names) {
    auto chars = decode_utf8(name);
    // Counted in characters, not bytes. A name as short as "al" is not searched for, as it could
    // also be an ordinary word.
    if (chars.size() >= 3) kept.push_back(std::move(chars));
  }
  return kept;
}

// Guards against a slash inside a word: in "and/or" it follows a letter and starts no path. A
// colon is accepted, so the part of a URL behind its scheme is taken for a path.
bool may_start_path_after(char32_t c) {
  if (is_white_space(c)) return true;
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ':': case ';': case '=': case '>': case '[':
    case '`': case '{':
      return true;
    default:
      return false;
  }
}

// Accepts three openings: a separator followed by something other than white space, "~/" and a
// drive such as "C:\". Needs t to be inside s.
bool path_starts_at(std::u32string_view s, std::size_t t) {
  if (t > 0 && !may_start_path_after(s[t - 1])) return false;
  const char32_t c = s[t];
  const std::size_t n = s.size();
  if (is_separator(c)) return t + 1 < n && !is_white_space(s[t + 1]);
  if (c == '~') return t + 1 < n && is_separator(s[t + 1]);
  return is_ascii_letter(c) && t + 2 < n && s[t + 1] == ':' && is_separator(s[t + 2]);
}

// Where the path starting at t ends, or none when it is given up.
std::optional<std::size_t> path_end(std::u32string_view s, std::size_t t) {
  const std::size_t n = s.size();
  // A space is no boundary, so at first this runs over the rest of the sentence as well.
  std::size_t e = t;
  while (e < n && !is_path_boundary(s, e)) ++e;
  std::size_t last_sep = std::u32string_view::npos;
  for (std::size_t i = t; i < e; ++i) {
    if (is_separator(s[i])) last_sep = i;
  }
  if (last_sep != std::u32string_view::npos) {
    std::size_t piece_start = last_sep + 1;
    // Looks for the end of a file name among the first five pieces after the last separator. In
    // "/tmp/my song.wav failed" the second piece, "song.wav", fits and the path ends there. If
    // none fits, the whole stretch up to the boundary counts as the path.
    for (int piece = 0; piece < 5 && piece_start <= e; ++piece) {
      std::size_t piece_end = piece_start;
      while (piece_end < e && s[piece_end] != ' ') ++piece_end;
      if (looks_like_file_name(s.substr(piece_start, piece_end - piece_start), false)) {
        e = piece_end;
        break;
      }
      if (piece_end >= e) break;
      piece_start = piece_end + 1;
    }
  }
  if (e < t + 2) return std::nullopt;
  // Punctuation and spaces at the end belong to the sentence, so they stay in the text. At least
  // two characters must remain.
  while (is_trailing_punct(s[e - 1]) || s[e - 1] == ' ') {
    --e;
    if (e <= t + 1) return std::nullopt;
  }
  // A run of separators and signs without a letter or digit is not a path.
  for (std::size_t i = t; i < e; ++i) {
    if (is_alnum(s[i])) return e;
  }
  return std::nullopt;
}

std::u32string replace_paths(std::u32string_view s) {
  std::u32string out;
  std::size_t t = 0;
  while (t < s.size()) {
    if (path_starts_at(s, t)) {
      if (auto e = path_end(s, t)) {
        out += kMarker;
        // The end lies at least two characters past t, so the loop always moves forward.
        t = *e;
        continue;
      }
    }
    out.push_back(s[t]);
    ++t;
  }
  return out;
}

bool is_token_separator(std::u32string_view s, std::size_t i) { return is_white_space(s[i]) || is_path_boundary(s, i); }

bool contains_marker(std::u32string_view w) { return w.find(kMarker) != std::u32string_view::npos; }

bool is_cue_word(std::u32string_view w) {
  const auto l = lowered(w);
  return std::find(kCueWords.begin(), kCueWords.end(), std::u32string_view(l)) != kCueWords.end();
}

// Splits the text into alternating words and separators, flags those that belong to a file name,
// then writes one marker for each unbroken flagged run. The tokens are views into s and together
// make up the whole of it.
std::u32string replace_file_names(std::u32string_view s) {
  struct Token {
    std::u32string_view text;
    bool word = false;
    bool flagged = false;
  };
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < s.size();) {
    const bool sep = is_token_separator(s, i);
    std::size_t j = i + 1;
    while (j < s.size() && is_token_separator(s, j) == sep) ++j;
    tokens.push_back({s.substr(i, j - i), !sep, false});
    i = j;
  }

  auto extend_back = [&](std::size_t i) {
    // Words and separators alternate, so i / 2 is the number of words before token i; this keeps
    // last - 2 within the list.
    const std::size_t steps = std::min<std::size_t>(4, i / 2);
    std::size_t last = i;
    for (std::size_t step = 0; step < steps; ++step) {
      const Token& sep = tokens[last - 1];
      const Token& word = tokens[last - 2];
      // Only plain spaces can lie inside a name. In "failed to open my song.wav" the walk takes in
      // "my" and stops at the cue word "open", which leaves "failed to open <path>".
      if (sep.text.find_first_not_of(U' ') != std::u32string_view::npos) return;
      if (!word.text.empty() && is_trailing_punct(word.text.back())) return;
      if (contains_marker(word.text) || is_cue_word(word.text)) return;
      tokens[last - 1].flagged = true;
      tokens[last - 2].flagged = true;
      last -= 2;
    }
  };

  // A name with spaces that an opening quote, a colon or the start of the text
  // opens goes back to it whole, cue words and all ("Notes from the ... .wav").
  // After a colon or at the start only a capital opens a name: our own and
  // the server's messages start in lower case ("failed to open ...").
  auto extend_to_opener = [&](std::size_t i) {
    std::size_t first = i;  // the first word of the name
    for (int words = 0; words < kMaxNameWords; ++words) {
      const bool at_start = first == 0 || (first == 1 && tokens[0].text.find_first_not_of(U" \t") == std::u32string_view::npos);
      const Token* sep = at_start ? nullptr : &tokens[first - 1];
      if (at_start || sep->text.find_first_not_of(U' ') != std::u32string_view::npos) {
        const char32_t before = at_start ? U' ' : sep->text.back();
        const bool quote = before == '"' || before == '\'' || before == '`';
        const bool colon = at_start || sep->text.find(U':') != std::u32string_view::npos;
        // A quote opens a name in any case, a colon or the start only with a capital. In "Error:
        // My Big Song.wav" the walk reaches "My" behind the colon, and the result is "Error:
        // <path>".
        if (!quote && !(colon && g_unichar_isupper(static_cast<gunichar>(tokens[first].text.front())))) return false;
        if (first == i) return false;  // one word: the usual rules have it
        // Flags the separators as well, so that the name becomes one run and gets one marker.
        for (std::size_t k = first; k < i; ++k) tokens[k].flagged = true;
        return true;
      }
      if (first < 2) return false;
      const Token& word = tokens[first - 2];
      if (is_trailing_punct(word.text.back()) || contains_marker(word.text)) return false;
      first -= 2;
    }
    return false;
  };

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].word) continue;
    const std::u32string_view w = tokens[i].text;
    const std::u32string_view core = without_trailing_punct(w);
    if (core.empty() || contains_marker(w)) continue;
    const auto seps = std::count_if(core.begin(), core.end(), is_separator);
    if (seps == 0) {
      // A bare word needs a known extension; otherwise "v1.2" would pass for a file name.
      if (looks_like_file_name(core, true)) {
        tokens[i].flagged = true;
        // The opener is tried first because it can take in cue words; extend_back is the more
        // careful choice when no opener is found.
        if (!extend_to_opener(i)) extend_back(i);
      }
    } else if (seps == 1 && core.find(U'/') != std::u32string_view::npos && !looks_like_file_name(core, false)) {
      // A single slash without a file name, as in "and/or" or "audio/wav", is ordinary text and
      // stays.
      continue;
    } else {
      // What is left has a backslash, several separators, or one slash and a file name, such as
      // "takes/one.wav".
      tokens[i].flagged = true;
      if (looks_like_file_name(core, true)) extend_back(i);
    }
  }

  std::u32string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& tok = tokens[i];
    if (!tok.flagged) {
      out += tok.text;
    } else if (i + 1 < tokens.size() && tokens[i + 1].flagged) {
      // The last token of a run writes the marker for all of it.
      continue;
    } else {
      out += kMarker;
      // Puts the sentence's punctuation back: "song.wav." becomes "<path>.".
      out += tok.text.substr(without_trailing_punct(tok.text).size());
    }
  }
  return out;
}

bool alnum_at(std::u32string_view s, std::size_t i) { return i < s.size() && is_alnum(s[i]); }

std::u32string replace_names(std::u32string text, const std::vector<std::u32string>& names) {
  for (const auto& name : names) {
    const std::u32string lower_text = lowered(text);
    const std::u32string lower_name = lowered(name);
    // Case is ignored only if lowering keeps the UTF-8 length of both text and name. A Kelvin
    // sign, three bytes that lower to a one-byte "k", makes the search for this name
    // case-sensitive.
    const bool fold = utf8_length(lower_text) == utf8_length(text) && utf8_length(lower_name) == utf8_length(name);
    const std::u32string& hay = fold ? lower_text : text;
    const std::u32string& needle = fold ? lower_name : name;
    std::u32string out;
    std::size_t at = 0;
    while (true) {
      const std::size_t hit = hay.find(needle, at);
      if (hit == std::u32string::npos) break;
      out.append(text, at, hit - at);
      const std::size_t end = hit + needle.size();
      // Only a name standing alone is replaced: "ann" goes in "ann's" but stays in "anna".
      // Neighbours are checked in the original text, where the same positions hold.
      const bool alone = (hit == 0 || !alnum_at(text, hit - 1)) && !alnum_at(text, end);
      if (alone) {
        out += kMarker;
      } else {
        out.append(text, hit, needle.size());
      }
      at = end;
    }
    out.append(text, at, std::u32string::npos);
    text = std::move(out);
  }
  return text;
}

std::u32string join_markers(std::u32string text) {
  const std::u32string twice = kMarker + kMarker;
  // One pass may leave a new pair behind: three markers in a row become two, and a second pass
  // makes them one.
  while (text.find(twice) != std::u32string::npos) {
    std::u32string out;
    std::size_t at = 0;
    while (true) {
      const std::size_t hit = text.find(twice, at);
      if (hit == std::u32string::npos) break;
      out.append(text, at, hit - at);
      out += kMarker;
      at = hit + twice.size();
    }
    out.append(text, at, std::u32string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace

// A space is not a boundary, since paths may contain spaces. A colon is one only at the end or
// before white space, which keeps "C:\takes" and "main.cpp:12" whole. The index must lie inside
// chars.
bool is_path_boundary(std::u32string_view chars, std::size_t index) {
  const char32_t c = chars[index];
  switch (c) {
    case '\t': case '\n': case '\r': case '"': case '\'': case '(': case ')': case ',': case ';': case '<':
    case '>': case '[': case ']': case '`': case '{': case '|': case '}':
      return true;
    case ':':
      return index + 1 >= chars.size() || is_white_space(chars[index + 1]);
    default:
      return false;
  }
}

// Without strict, any ending of 1 to 11 ASCII letters or digits will do, so "v1.2" passes; with
// strict the ending must be in one of the two lists. A word whose only dot comes first, like
// ".bashrc", never passes.
bool looks_like_file_name(std::u32string_view word, bool strict) {
  word = without_trailing_punct(word);
  const std::size_t dot = word.rfind(U'.');
  if (dot == std::u32string_view::npos || dot == 0) return false;
  const std::u32string_view ext = word.substr(dot + 1);
  // "safetensors", with eleven letters, just fits.
  if (ext.empty() || ext.size() > 11 || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return false;
  if (!strict) return true;
  const std::u32string l = lowered(ext);
  const auto known = [&](const auto& list) { return std::find(std::begin(list), std::end(list), l) != std::end(list); };
  return known(kMediaExtensions) || known(kOtherExtensions);
}

std::string sanitize_error_message(std::string_view text, const EnvLookup& env) {
  std::string bytes(text);
  // Runs on the bytes as they came, before decoding can change any. The names it returns are used
  // only after paths and file names are gone, as replacing them earlier would break those up.
  const auto names = replace_homes(bytes, env);
  std::u32string s = decode_utf8(bytes);
  // Goes before the file names, so that a full path is removed as a whole and not just its last
  // part.
  s = replace_paths(s);
  s = replace_file_names(s);
  s = replace_names(std::move(s), names);
  s = join_markers(std::move(s));
  // Shortened last, since a cut made earlier could leave half a path that no stage would
  // recognise. The end of the message is kept, and the lengths are in characters, not bytes.
  if (s.size() > kSanitizedMaxChars) s = U"..." + s.substr(s.size() - kSanitizedTail);
  return encode_utf8(s);
}

// Never fails: a byte that starts no valid sequence becomes one U+FFFD and decoding resumes at the
// next byte.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // The remaining length keeps GLib inside the view, which need not end in a NUL.
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    if (c == 0) {  // GLib reads a NUL byte as the end; it is a character here
      out.push_back(0);
      ++p;
      continue;
    }
    out.push_back(static_cast<char32_t>(c));
    p = g_utf8_next_char(p);
  }
  return out;
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    // g_unichar_to_utf8 writes up to six bytes and no closing NUL, so the returned count decides
    // what is appended.
    char buf[6];
    const gint n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace nembrosa::analytics
