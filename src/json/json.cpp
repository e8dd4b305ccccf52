// SPDX-License-Identifier: GPL-2.0-or-later
#include "json/json.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace vorlane::json {

Object::Object(std::initializer_list<Member> members) {
  for (const Member& member : members) set(member.first, member.second);
}

void Object::set(std::string key, Value value) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    members_[found->second].second = std::move(value);
    return;
  }
  index_.emplace(key, members_.size());
  members_.emplace_back(std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
  auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : &members_[found->second].second;
}

Value* Object::find(std::string_view key) {
  auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : &members_[found->second].second;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

namespace {

bool is_container(const Value& value) { return value.is_array() || value.is_object(); }

}  // namespace

Value::~Value() {
  if (!is_container(*this)) return;
  std::vector<Value> pending;
  move_children_into(pending);
  while (!pending.empty()) {
    Value last = std::move(pending.back());
    pending.pop_back();
    last.move_children_into(pending);
  }
}

void Value::move_children_into(std::vector<Value>& pending) {
  if (auto* array = std::get_if<Array>(&data_)) {
    for (Value& element : *array)
      if (is_container(element)) pending.push_back(std::move(element));
    array->clear();
  } else if (auto* object = std::get_if<Object>(&data_)) {
    for (Object::Member& member : object->members_)
      if (is_container(member.second)) pending.push_back(std::move(member.second));
    object->members_.clear();
    object->index_.clear();
  }
}

Value::Value(long long i) : data_(Integer{std::to_string(i)}) {}
Value::Value(unsigned long long i) : data_(Integer{std::to_string(i)}) {}

std::string_view type_name(Value::Type type) {
  switch (type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "a boolean";
    case Value::Type::Integer: return "an integer";
    case Value::Type::Double: return "a number";
    case Value::Type::String: return "a string";
    case Value::Type::Array: return "an array";
    case Value::Type::Object: return "an object";
    case Value::Type::Serialized: return "a serialized value";
  }
  return "a value";
}

namespace {

[[noreturn]] void wrong_type(Value::Type wanted, Value::Type held) {
  throw TypeError("expected " + std::string(type_name(wanted)) + ", found " + std::string(type_name(held)));
}

}  // namespace

bool Value::as_bool() const {
  if (!is_bool()) wrong_type(Type::Bool, type());
  return std::get<bool>(data_);
}

const Integer& Value::as_integer() const {
  if (!is_integer()) wrong_type(Type::Integer, type());
  return std::get<Integer>(data_);
}

double Value::as_double() const {
  if (is_double()) return std::get<double>(data_);
  if (is_integer()) return std::strtod(std::get<Integer>(data_).digits.c_str(), nullptr);
  wrong_type(Type::Double, type());
}

std::optional<long long> Value::as_int64() const {
  if (is_double()) {
    const double d = std::get<double>(data_);
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    return std::nullopt;
  }
  const std::string& digits = as_integer().digits;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || end != digits.c_str() + digits.size()) return std::nullopt;
  return parsed;
}

const std::string& Value::as_string() const {
  if (!is_string()) wrong_type(Type::String, type());
  return std::get<std::string>(data_);
}

const Array& Value::as_array() const {
  if (!is_array()) wrong_type(Type::Array, type());
  return std::get<Array>(data_);
}

Array& Value::as_array() {
  if (!is_array()) wrong_type(Type::Array, type());
  return std::get<Array>(data_);
}

const Object& Value::as_object() const {
  if (!is_object()) wrong_type(Type::Object, type());
  return std::get<Object>(data_);
}

Object& Value::as_object() {
  if (!is_object()) wrong_type(Type::Object, type());
  return std::get<Object>(data_);
}

const Serialized& Value::as_serialized() const {
  if (type() != Type::Serialized) wrong_type(Type::Serialized, type());
  return std::get<Serialized>(data_);
}

const Value* Value::get(std::string_view key) const {
  return is_object() ? std::get<Object>(data_).find(key) : nullptr;
}

}  // namespace vorlane::json
