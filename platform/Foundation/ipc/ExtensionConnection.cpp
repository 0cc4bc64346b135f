#include "platform/Foundation/ipc/ExtensionConnection.h"

#include <algorithm>
#include <utility>

#include "platform/Foundation/JSONSerialization.h"
#include "platform/Foundation/ipc/TaskMetricsArchive.h"

namespace ExtensionConnection {
namespace {

// The nesting a content may have: the payload's own bound (64) plus the
// message's and the content's levels above the user info, with room to spare.
constexpr std::size_t kMaximumDepth = 64 + 4;

// The text of a usual message, written without growing: a push's content
// with its user info.
constexpr std::size_t kUsualMessageBytes = 1024;

// Marks a content whose sound is the one in its user info ("aps", "sound"):
// the archive then leaves the sound out, so that it is carried once.
constexpr char kSoundInUserInfo[] = "soundInUserInfo";

// Writes a message's text straight into one string as its parts are read,
// each value exactly as the JSON library writes it (compact, a text's byte
// that is not valid UTF-8 replaced rather than thrown on; texts came through
// the JSON reader, so they are valid): nothing is built in between.
class MessageWriter {
 public:
  MessageWriter()
      : serializer_(nlohmann::detail::output_adapter<char>(text_), ' ',
                    JSONValue::error_handler_t::replace) {
    text_.reserve(kUsualMessageBytes);
  }

  // A constant name, which needs no escape, and the colon after it.
  void key(std::string_view name) {
    text_.push_back('"');
    text_.append(name);
    text_.append("\":");
  }
  void raw(std::string_view text) { text_.append(text); }
  // A text goes through the library's writer, as everything else does, so
  // that it is escaped exactly as the reader on the other side expects.
  void text(const std::string& value) { this->value(JSONValue(value)); }
  void value(const JSONValue& value) { serializer_.dump(value, false, false, 0); }
  template <typename Number>
  void number(Number value) {
    serializer_.dump(JSONValue(value), false, false, 0);
  }

  // The text, or nothing when it is longer than kMaximumMessageBytes.
  std::optional<std::string> take() {
    if (text_.size() > kMaximumMessageBytes) return std::nullopt;
    return std::move(text_);
  }

 private:
  std::string text_;
  nlohmann::detail::serializer<JSONValue> serializer_;
};

// The message as an object with an unsigned "id", or nothing.
std::optional<JSONValue> readMessage(std::string_view message, std::uint64_t& id) {
  if (message.size() > kMaximumMessageBytes) return std::nullopt;
  std::optional<JSONValue> parsed = JSONSerialization::JSONObjectWithData(message, kMaximumDepth);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("id");
  if (found == parsed->end() || !found->is_number_unsigned()) return std::nullopt;
  id = found->get<std::uint64_t>();
  return parsed;
}

const JSONValue* member(const JSONValue& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const JSONValue* soundInUserInfo(const JSONValue& userInfo) {
  const JSONValue* aps = member(userInfo, "aps");
  if (aps == nullptr || !aps->is_object()) return nullptr;
  return member(*aps, "sound");
}

// Writes `,"content":{...}` (after `"soundInUserInfo":true` when the sound
// is carried in the user info): the fields in the order
// UNNotificationContentArchive gives them, the optional ones where set.
void putContent(MessageWriter& message, const UNNotificationContent& content) {
  const JSONValue* own = soundInUserInfo(content.userInfo());
  const bool soundIsOwn = content.sound() && own != nullptr && *content.sound() == *own;
  if (soundIsOwn) {
    message.raw(",");
    message.key(kSoundInUserInfo);
    message.raw("true");
  }
  message.raw(",");
  message.key("content");
  message.raw("{");
  message.key("title");
  message.text(content.title());
  message.raw(",");
  message.key("subtitle");
  message.text(content.subtitle());
  message.raw(",");
  message.key("body");
  message.text(content.body());
  const auto optionalText = [&message](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    message.raw(",");
    message.key(name);
    message.text(*value);
  };
  if (content.badge()) {
    message.raw(",");
    message.key("badge");
    message.number(*content.badge());
  }
  if (content.sound() && !soundIsOwn) {
    message.raw(",");
    message.key("sound");
    message.value(*content.sound());
  }
  optionalText("threadIdentifier", content.threadIdentifier());
  optionalText("categoryIdentifier", content.categoryIdentifier());
  optionalText("targetContentIdentifier", content.targetContentIdentifier());
  optionalText("interruptionLevel", content.interruptionLevel());
  if (content.relevanceScore()) {
    message.raw(",");
    message.key("relevanceScore");
    message.number(*content.relevanceScore());
  }
  optionalText("filterCriteria", content.filterCriteria());
  optionalText("launchImageName", content.launchImageName());
  message.raw(",");
  message.key("userInfo");
  message.value(content.userInfo());
  message.raw("}");
}

// Opens a message with its kind and id.
void putHead(MessageWriter& message, std::string_view kind, std::uint64_t id) {
  message.raw("{");
  message.key("kind");
  message.raw("\"");
  message.raw(kind);
  message.raw("\",");
  message.key("id");
  message.number(id);
}

// The message's content, or nothing when it is not a well-formed one. Takes
// the content's texts and user info out of `message`.
std::shared_ptr<UNMutableNotificationContent> takeContent(JSONValue& message) {
  const auto content = message.find("content");
  if (content == message.end()) return nullptr;
  std::shared_ptr<UNMutableNotificationContent> decoded =
      UNNotificationContentUnarchive(std::move(*content));
  const JSONValue* marked = member(message, kSoundInUserInfo);
  if (!decoded || marked == nullptr) return decoded;
  if (!marked->is_boolean() || !marked->get<bool>() || decoded->sound()) return nullptr;
  const JSONValue* own = soundInUserInfo(decoded->userInfo());
  if (own == nullptr || !(own->is_string() || own->is_object())) return nullptr;
  decoded->setSound(*own);
  return decoded;
}

// Reads a delivery in one pass over its text: the message's members and the
// content into a tree as the connection's reader builds it (same depth
// bound), the task records straight into records, kept as asked. Both halves
// are checked whole, so a message that is broken anywhere is refused.
class DeliveryReader : public JSONEventTypes {
 public:
  DeliveryReader(JSONValue& message, TaskMetricsKept kept)
      : builder_(message, /*allow_exceptions_=*/false), tasks_(kept) {}

  // True when the message had a task record, read whole.
  bool hadTasks() const { return hadTasks_; }
  std::vector<URLSessionTaskMetrics> takeTasks() { return tasks_.take(); }

  bool null() { return inTasks_ ? after(tasks_.null()) : builder_.null(); }
  bool boolean(bool value) {
    return inTasks_ ? after(tasks_.boolean(value)) : builder_.boolean(value);
  }
  bool number_integer(number_integer_t value) {
    return inTasks_ ? after(tasks_.number_integer(value)) : builder_.number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) {
    return inTasks_ ? after(tasks_.number_unsigned(value)) : builder_.number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t& text) {
    return inTasks_ ? after(tasks_.number_float(value, text)) : builder_.number_float(value, text);
  }
  bool string(string_t& value) {
    return inTasks_ ? after(tasks_.string(value)) : builder_.string(value);
  }
  bool binary(binary_t& value) {
    return inTasks_ ? after(tasks_.binary(value)) : builder_.binary(value);
  }
  bool key(string_t& name) {
    if (inTasks_) return tasks_.key(name);
    if (depth_ == 1 && name == kTasks) {
      // Said twice, the record would be read twice: refused.
      if (hadTasks_) return false;
      hadTasks_ = inTasks_ = true;
      return true;
    }
    return builder_.key(name);
  }
  bool start_object(std::size_t elements) {
    if (++depth_ > kMaximumDepth) return false;
    return inTasks_ ? tasks_.start_object(elements) : builder_.start_object(elements);
  }
  bool end_object() {
    --depth_;
    return inTasks_ ? after(tasks_.end_object()) : builder_.end_object();
  }
  bool start_array(std::size_t elements) {
    if (++depth_ > kMaximumDepth) return false;
    return inTasks_ ? tasks_.start_array(elements) : builder_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    return inTasks_ ? after(tasks_.end_array()) : builder_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  static constexpr std::string_view kTasks = "tasks";

  // After an event of the record: once its value has ended, the message's
  // members follow again.
  bool after(bool taken) {
    if (taken && tasks_.done()) inTasks_ = false;
    return taken;
  }

  nlohmann::detail::json_sax_dom_parser<JSONValue> builder_;
  TaskMetricsArchiveReader tasks_;
  std::size_t depth_ = 0;
  bool inTasks_ = false;
  bool hadTasks_ = false;
};

}  // namespace

std::optional<std::string> encode(const Push& push) {
  MessageWriter message;
  putHead(message, "push", push.id);
  message.raw(",");
  message.key("identifier");
  message.text(push.request->identifier());
  putContent(message, *push.request->content());
  message.raw("}");
  return message.take();
}

std::optional<std::string> encode(const Expire& expire) {
  MessageWriter message;
  putHead(message, "expire", expire.id);
  message.raw("}");
  return message.take();
}

std::optional<std::string> encode(const Delivery& delivery) {
  MessageWriter message;
  putHead(message, "deliver", delivery.id);
  putContent(message, *delivery.content);
  message.raw("}");
  std::optional<std::string> text = message.take();
  if (!text || delivery.tasks.empty()) return text;
  // The record takes what room the content leaves, less its own key. The
  // message is the content's text with the record's spliced in before the
  // closing brace, so that neither is written twice.
  constexpr std::string_view kKey = R"(,"tasks":)";
  const std::size_t used = std::min(text->size() + kKey.size(), kMaximumMessageBytes);
  const std::string tasks = TaskMetricsArchive(delivery.tasks, kMaximumMessageBytes - used);
  text->pop_back();
  text->append(kKey).append(tasks).push_back('}');
  if (text->size() > kMaximumMessageBytes) return std::nullopt;
  return text;
}

std::optional<std::variant<Push, Expire>> decodePhoneMessage(std::string_view message) {
  std::uint64_t id = 0;
  std::optional<JSONValue> parsed = readMessage(message, id);
  if (!parsed) return std::nullopt;
  const JSONValue* kind = member(*parsed, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  if (*kind == "expire") return Expire{id};
  if (*kind != "push") return std::nullopt;
  const JSONValue* identifier = member(*parsed, "identifier");
  if (identifier == nullptr || !identifier->is_string()) return std::nullopt;
  std::shared_ptr<UNMutableNotificationContent> decoded = takeContent(*parsed);
  if (!decoded) return std::nullopt;
  return Push{id, std::make_shared<const UNNotificationRequest>(identifier->get<std::string>(),
                                                                std::move(decoded))};
}

std::optional<Delivery> decodeDelivery(std::string_view message, TaskMetricsKept kept) {
  if (message.size() > kMaximumMessageBytes) return std::nullopt;
  JSONValue parsed;
  DeliveryReader reader(parsed, kept);
  if (!JSONSerialization::readEvents(message, reader) || !parsed.is_object()) return std::nullopt;
  const JSONValue* id = member(parsed, "id");
  if (id == nullptr || !id->is_number_unsigned()) return std::nullopt;
  const JSONValue* kind = member(parsed, "kind");
  if (kind == nullptr || *kind != "deliver") return std::nullopt;
  std::shared_ptr<UNMutableNotificationContent> decoded = takeContent(parsed);
  if (!decoded) return std::nullopt;
  std::vector<URLSessionTaskMetrics> tasks;
  if (reader.hadTasks()) tasks = reader.takeTasks();
  return Delivery{id->get<std::uint64_t>(), std::move(decoded), std::move(tasks)};
}

}  // namespace ExtensionConnection
