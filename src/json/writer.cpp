// The writer: compact and pretty forms.
#include <charconv>
#include <string>

#include "json/json.hpp"
#include "json/utf8.hpp"

namespace korvendal::json {

void Codec<char32_t>::write(Writer& w, char32_t v) {
  // Going through string() gives the character the same separator handling and escaping as other
  // text.
  std::string s;
  detail::append_utf8(s, v);
  w.string(s);
}

// ---------------------------------------------------------------------------
// Writer

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indent and counted the member, so its value only
  // clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.count > 0) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  // Counting after the comma test keeps the first element bare: for [1,2], count is 0 before 1 and
  // 1 before 2.
  ++f.count;
}

void Writer::key(std::string_view k) {
  // Needs an open object, since back() on an empty stack is undefined.
  Frame& f = stack_.back();
  if (f.count > 0) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  ++f.count;
  write_escaped_str(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  // Must precede the push, so that the object counts as an element of its parent.
  before_value();
  out_ += '{';
  stack_.push_back(Frame{});
}

void Writer::end_object() {
  end_object_or_array('}');
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Frame{});
}

void Writer::end_array() {
  end_object_or_array(']');
}

void Writer::end_object_or_array(char close) {
  const bool any = stack_.back().count > 0;
  // Popped before indenting, so the bracket lines up with its parent's depth; an empty container
  // stays on one line.
  stack_.pop_back();
  if (any && style_ == Style::Pretty) newline_indent(stack_.size());
  out_ += close;
}

void Writer::string(std::string_view s) {
  before_value();
  write_escaped_str(out_, s);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::uint(std::uint64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::sint(std::int64_t v) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters; to_chars adds no terminator,
  // hence res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::raw(std::string_view v) {
  // The text goes in unescaped, so it must already be one complete JSON value.
  before_value();
  out_ += v;
}

}  // namespace korvendal::json
