/*
 * Holds the plain request and response records: printing of peer addresses, a header list searched
 * by case-insensitive name, splitting of the target into path and query, and helpers that build
 * responses. Header lookups return views into the stored fields, so those views stay valid only
 * until that Headers object is changed.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace qv::http {

std::string PeerAddress::to_string() const {
    if (is_v6) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

// Compares byte by byte after tolower. The unsigned char cast keeps bytes above 127 out of
// tolower's undefined negative range. Strings of unequal length fail before any byte is read.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Duplicates are kept, so repeated fields such as set-cookie survive.
void Headers::add(std::string name, std::string value) {
    fields_.push_back(Field{std::move(name), std::move(value)});
}

// Every field of that name is removed, whatever its case, and the new one is appended at the end,
// so it now comes after fields added earlier.
void Headers::set(std::string_view name, std::string value) {
    erase(name);
    add(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& f : fields_) {
        if (iequals(f.name, name)) return std::string_view(f.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_) {
        if (iequals(f.name, name)) out.emplace_back(f.value);
    }
    return out;
}

// "/a?b" gives "/a"; "?b" and "" both give "/".
std::string_view Request::path() const {
    std::string_view t(target);
    auto path = t.substr(0, t.find('?'));
    return path.empty() ? std::string_view("/") : path;
}

// "/a?" gives an empty query, while "/a" gives none.
std::optional<std::string_view> Request::query() const {
    std::string_view t(target);
    auto q = t.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return t.substr(q + 1);
}

Response empty_response(int status) {
    Response r;
    r.status = status;
    return r;
}

Response text_response(int status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

Response json_response(int status, std::string body) {
    return text_response(status, std::move(body), kApplicationJson);
}

}  // namespace qv::http
