#include "phone/host/ReplyShape.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "phone/host/QuotedText.h"

namespace ReplyShape {
namespace {

using Transaction = URLSessionTaskTransactionMetrics;

// The one member the count is read from.
constexpr std::string_view kCountMember = "waiting";
// The first two bytes of every gzip stream.
constexpr std::string_view kGzipMagic = "\x1f\x8b";

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string_view> header(const Transaction::Headers& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (equalIgnoringCase(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// `text` on one line and at most kQuotedBytes long, in double quotes: control
// characters become spaces and a cut says so. A cut may fall inside a UTF-8
// sequence; the shown line's writer replaces what is left of it.
std::string quote(std::string_view text) { return quotedOnOneLine(text, kQuotedBytes); }

// A number's text, cut as `quote` cuts.
std::string capped(std::string_view text) {
  std::string kept(text.substr(0, kQuotedBytes));
  if (text.size() > kQuotedBytes) kept += "…";
  return kept;
}

// The byte at `offset` of `body` as a reader would name it: 'x' for a
// printable one, the byte in hexadecimal otherwise.
std::string byteAt(std::string_view body, std::size_t offset) {
  const unsigned char c = static_cast<unsigned char>(body[offset]);
  if (c == '\'') return "a single quote (')";
  if (c >= 0x21 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char text[24];
  std::snprintf(text, sizeof text, "the byte 0x%02x", c);
  return text;
}

enum class Kind { none, null, boolean, number, string, array, object };

const char* described(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "a boolean";
    case Kind::number:
      return "a number";
    case Kind::string:
      return "a string";
    case Kind::array:
      return "an array";
    case Kind::object:
      return "an object";
    case Kind::none:
      break;
  }
  return "nothing";
}

// Reads a whole body under the platform reader's rules (strict RFC 8259, at
// most kMaximumDepth levels) and keeps what a diagnosis needs: the top
// level's kind, the first member names, the last "waiting", and where the
// read stopped. Nothing below the top level is kept.
class Shape : public JSONEventTypes {
 public:
  bool null() { return scalar(Kind::null, "null"); }
  bool boolean(bool value) { return scalar(Kind::boolean, value ? "true" : "false"); }
  bool number_integer(number_integer_t value) {
    return scalar(Kind::number, std::to_string(value));
  }
  bool number_unsigned(number_unsigned_t value) {
    return scalar(Kind::number, std::to_string(value));
  }
  bool number_float(number_float_t, const string_t& text) {
    // The library hands the text over with the C locale's decimal point in
    // place of the '.' written; the grammar leaves no other such character.
    std::string written = text;
    for (char& c : written) {
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E')) c = '.';
    }
    return scalar(Kind::number, std::move(written));
  }
  bool string(string_t& value) { return scalar(Kind::string, value); }
  bool binary(binary_t&) { return scalar(Kind::none, {}); }  // JSON text has none.
  bool key(string_t& name) {
    if (depth_ != 1) return true;
    ++members_;
    if (names_.size() < kListedMembers) names_.push_back(name.substr(0, kQuotedBytes + 1));
    atCount_ = name == kCountMember;
    if (atCount_) ++counts_;
    if (!atCount_ && misspelt_.empty() && equalIgnoringCase(name, kCountMember)) {
      misspelt_ = name;
    }
    return true;
  }
  bool start_object(std::size_t) { return enter(Kind::object); }
  bool start_array(std::size_t) { return enter(Kind::array); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& error) {
    // The library counts bytes read, the last being the one it stopped at.
    stoppedAt_ = position == 0 ? 0 : position - 1;
    libraryWords_ = error.what();
    failedAtCount_ = depth_ == 1 && atCount_;
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  std::optional<std::size_t> stoppedAt() const { return stoppedAt_; }
  const std::string& libraryWords() const { return libraryWords_; }
  // The read stopped at the value of a top-level "waiting".
  bool failedAtCount() const { return failedAtCount_; }
  Kind top() const { return top_; }
  const std::string& topText() const { return topText_; }
  std::size_t members() const { return members_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& misspelt() const { return misspelt_; }
  std::size_t counts() const { return counts_; }
  Kind count() const { return count_; }
  const std::string& countText() const { return countText_; }

 private:
  bool scalar(Kind kind, std::string text) {
    if (depth_ == 0) {
      top_ = kind;
      topText_ = std::move(text);
    } else if (depth_ == 1 && atCount_) {
      count_ = kind;
      countText_ = std::move(text);
    }
    atCount_ = false;
    return true;
  }
  bool enter(Kind kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1 && atCount_) {
      count_ = kind;
      countText_.clear();
    }
    atCount_ = false;
    if (++depth_ > kMaximumDepth) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool atCount_ = false;
  bool tooDeep_ = false;
  bool failedAtCount_ = false;
  std::optional<std::size_t> stoppedAt_;
  std::string libraryWords_;
  Kind top_ = Kind::none;
  std::string topText_;
  std::size_t members_ = 0;
  std::vector<std::string> names_;
  std::string misspelt_;
  std::size_t counts_ = 0;
  Kind count_ = Kind::none;
  std::string countText_;
};

// True when the JSON number `text` is a whole number, however large: every
// digit past the point, once the exponent has moved it, is a zero.
bool wholeNumber(std::string_view text) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  std::string digits;
  long long point = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') digits += text[at++];
  point = static_cast<long long>(digits.size());
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') digits += text[at++];
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    long long exponent = 0;
    // Past the length of any body, so clamping never changes the verdict.
    constexpr long long kBound = 1'000'000'000'000;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      exponent = std::min(exponent * 10 + (text[at] - '0'), kBound);
    }
    point += negative ? -exponent : exponent;
  }
  const std::size_t first = static_cast<std::size_t>(std::max(0LL, point));
  for (std::size_t index = first; index < digits.size(); ++index) {
    if (digits[index] != '0') return false;
  }
  return true;
}

// What the reader wanted where it stopped, from the library's own words
// ("...; expected string literal"), as a developer would put it: a clause
// that follows what was found there.
std::string wanted(std::string_view words, std::string_view found) {
  const std::size_t expected = words.find("; expected ");
  const std::string_view what =
      expected == std::string_view::npos ? std::string_view() : words.substr(expected + 11);
  if (what == "end of input") return ", after the JSON text has ended";
  std::string place;
  if (what == "string literal") {
    place = found == "'}'" ? "a member's name in double quotes (no comma comes before '}')"
                           : "a member's name in double quotes";
  } else if (what == "'}'") {
    place = "',' or '}'";
  } else if (what == "']'") {
    place = "',' or ']'";
  } else if (what == "':'") {
    place = "':' after the member's name";
  } else if (words.find("ill-formed UTF-8") != std::string_view::npos) {
    place = "valid UTF-8 inside a string";
  } else if (words.find("control character") != std::string_view::npos) {
    place = "a character other than a control character inside a string (escape those)";
  } else if (what.empty() || what.starts_with("'[', '{'")) {
    place = found == "']'" ? "a JSON value (no comma comes before ']')" : "a JSON value";
  } else {
    place = what;
  }
  return " where " + place + " must come";
}

std::string memberList(const Shape& shape) {
  std::string list;
  for (std::size_t index = 0; index < shape.names().size(); ++index) {
    if (index > 0) list += index + 1 == shape.members() ? " and " : ", ";
    list += quote(shape.names()[index]);
  }
  if (shape.members() > shape.names().size()) {
    list += " and " + std::to_string(shape.members() - shape.names().size()) + " more";
  }
  return list;
}

std::string kept() {
  return "the first " + std::to_string(Transaction::kMaximumBodyBytes) + " bytes the record keeps";
}

// Why a body the extension could not read as a count is not the count.
std::string fault(const Transaction& answer, const Shape& shape, bool read) {
  const std::string& body = answer.responseBody;
  const bool cut = answer.responseBodyTruncated;
  const std::string size = std::to_string(answer.responseBodyBytes) + " bytes";
  if (shape.tooDeep()) {
    return "its body nests deeper than " + std::to_string(kMaximumDepth) +
           " levels, more than the reader takes";
  }
  // The library's words for a number beyond what it reads at all.
  constexpr std::string_view kOverflow = "number overflow parsing '";
  if (const std::size_t overflow = shape.libraryWords().find(kOverflow);
      !read && overflow != std::string::npos) {
    const std::string_view rest =
        std::string_view(shape.libraryWords()).substr(overflow + kOverflow.size());
    const std::string number = capped(rest.substr(0, rest.find('\'')));
    if (shape.failedAtCount()) {
      return "its \"waiting\" is " + number +
             ", outside the signed 64-bit range (-9223372036854775808 to 9223372036854775807)";
    }
    return "its body holds the number " + number + ", too large for the JSON reader to take";
  }
  if (!read && shape.stoppedAt()) {
    const std::size_t at = *shape.stoppedAt();
    if (cut && at >= body.size()) {
      if (shape.counts() == 0) {
        return "its body of " + size + " has no member \"waiting\" in " + kept() +
               ", and the rest is not on record";
      }
    } else {
      const std::string found = at < body.size() ? byteAt(body, at) : std::string();
      std::string text = "its body is not JSON: " +
                         (at < body.size() ? "at byte " + std::to_string(at) + " it has " + found
                                           : "it ends at byte " + std::to_string(at)) +
                         wanted(shape.libraryWords(), found);
      return text;
    }
  }
  switch (shape.top()) {
    case Kind::object:
      break;
    case Kind::array:
      return "its body is a JSON array, not an object";
    case Kind::none:
      return "its body does not read as the count";
    case Kind::string:
      return "its body is a JSON string, " + quote(shape.topText()) + ", not an object";
    default:
      return "its body is the JSON " + std::string(shape.top() == Kind::number ? "number " : "") +
             capped(shape.topText()) + ", not an object";
  }
  if (shape.counts() == 0) {
    if (shape.members() == 0) return "its body is an empty object, without the member \"waiting\"";
    std::string text = "its object has no member \"waiting\", only " + memberList(shape);
    if (!shape.misspelt().empty()) {
      text += "; names are case-sensitive, and " + quote(shape.misspelt()) + " is not \"waiting\"";
    } else {
      text += " (names are case-sensitive)";
    }
    return text;
  }
  const std::string which = shape.counts() > 1 ? "its last \"waiting\"" : "its \"waiting\"";
  switch (shape.count()) {
    case Kind::number:
      if (!wholeNumber(shape.countText())) {
        return which + " is " + capped(shape.countText()) + ", not a whole number";
      }
      return which + " is " + capped(shape.countText()) +
             ", outside the signed 64-bit range (-9223372036854775808 to "
             "9223372036854775807)";
    case Kind::string: {
      std::string text = which + " is a string, " + quote(shape.countText()) + ", not a number";
      if (JSONSerialization::exactInt64(shape.countText())) {
        text += " (write it without the quotes)";
      }
      return text;
    }
    case Kind::null:
      return which + " is null, not a number";
    case Kind::boolean:
      return which + " is " + shape.countText() + ", a boolean, not a number";
    default:
      return which + " is " + described(shape.count()) + ", not a number";
  }
}

}  // namespace

std::optional<std::string> contentTypeFault(const Transaction& answer) {
  const std::optional<std::string_view> type = header(answer.responseHeaders, "content-type");
  if (!type) return "it carries no Content-Type (a reply is application/json)";
  const std::string_view media = trimmed(type->substr(0, type->find(';')));
  if (equalIgnoringCase(media, "application/json")) return std::nullopt;
  const std::size_t slash = media.find('/');
  if (slash != std::string_view::npos && equalIgnoringCase(media.substr(0, slash), "application") &&
      media.size() >= 5 && equalIgnoringCase(media.substr(media.size() - 5), "+json")) {
    return std::nullopt;
  }
  return "its Content-Type is " + quote(*type) + ", not application/json";
}

Reading read(const Transaction& answer) {
  const std::string& body = answer.responseBody;
  if (answer.responseBodyBytes == 0 && body.empty()) {
    return {std::nullopt, "its body is empty, where the count belongs ({\"waiting\": 3})"};
  }
  // An encoding the request never asked for: the bytes are the encoded ones.
  if (const std::optional<std::string_view> encoding =
          header(answer.responseHeaders, "content-encoding");
      encoding && !trimmed(*encoding).empty() &&
      !equalIgnoringCase(trimmed(*encoding), "identity")) {
    return {std::nullopt,
            "its body comes in the " + quote(trimmed(*encoding)) +
                " encoding (Content-Encoding), which the request did not ask for, "
                "and its bytes are read as they come; send the JSON unencoded",
            true};
  }
  if (std::string_view(body).starts_with(kGzipMagic)) {
    return {std::nullopt,
            "its body starts with the bytes 1f 8b of a gzip stream: it looks compressed, with no "
            "Content-Encoding to say so, and its bytes are read as they come; send the JSON "
            "uncompressed",
            true};
  }
  if (const std::size_t nul = body.find('\0'); nul != std::string::npos) {
    return {
        std::nullopt,
        "its body holds a NUL byte at byte " + std::to_string(nul) + ", which no JSON text holds",
        true};
  }
  Shape shape;
  bool read = false;
  try {
    read = JSONValue::sax_parse(body, &shape, JSONValue::input_format_t::json, /*strict=*/true);
  } catch (const JSONValue::exception&) {
    read = false;
  }
  const bool wholeBody = read && !answer.responseBodyTruncated;
  // A body cut in the record ends where the record does; what came before
  // the cut still counts when it holds the member.
  const bool readToTheCut =
      answer.responseBodyTruncated && shape.stoppedAt() && *shape.stoppedAt() >= body.size();
  if ((wholeBody || readToTheCut) && shape.top() == Kind::object && shape.counts() > 0 &&
      shape.count() == Kind::number) {
    if (const std::optional<std::int64_t> count =
            JSONSerialization::exactInt64(shape.countText())) {
      return {count, {}};
    }
  }
  return {std::nullopt, fault(answer, shape, wholeBody)};
}

}  // namespace ReplyShape
