// Fuzz target: the CGI layer's query decoding and lookup. The input is the
// QUERY_STRING; every lookup is checked against a plain model of form
// decoding, so a byte lost, gained or read out of bounds is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cgiparser.h"

namespace {

using pair_list = std::vector<std::pair<std::string, std::string>>;

// hex_digit: the value of an ASCII hex digit, or -1.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// model_decode: raw in application/x-www-form-urlencoded, or raw unchanged
// when it would decode to a NUL byte.
std::string model_decode(const std::string &raw)
{
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 &&
                   hex_digit(raw[i + 2]) >= 0) {
            const char byte = static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
            if (byte == '\0')
                return raw;
            out += byte;
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// model_parse: the decoded pairs of query, in order: split on "&", empty
// pairs skipped, name and value at the first "=" (no "=": empty value).
pair_list model_parse(const std::string &query)
{
    pair_list pairs;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (!pair.empty()) {
            const size_t equals = pair.find('=');
            const std::string name = pair.substr(0, equals);
            const std::string value = equals == std::string::npos ? "" : pair.substr(equals + 1);
            pairs.emplace_back(model_decode(name), model_decode(value));
        }
        start = end + 1;
    }
    return pairs;
}

// model_lookup: the value of the first pair named name, or null.
const std::string *model_lookup(const pair_list &pairs, const std::string &name)
{
    for (const auto &pair : pairs) {
        if (pair.first == name)
            return &pair.second;
    }
    return nullptr;
}

// fail: says what went wrong and ends the run as a finding.
[[noreturn]] void fail(const char *why, const std::string &name)
{
    fprintf(stderr, "finding: %s, for the name \"%s\"\n", why, name.c_str());
    abort();
}

// check_lookup: CGI_get_value(name) agrees with the model; a finding if not.
void check_lookup(const pair_list &pairs, const std::string &name)
{
    const std::string *want = model_lookup(pairs, name);
    const char *have = CGI_get_value(name.c_str());
    if ((want == nullptr) != (have == nullptr))
        fail(want == nullptr ? "a value for an absent name" : "no value for a present name", name);
    if (want != nullptr && *want != have)
        fail("a value other than the decoded one", name);
}

}  // namespace

// LLVMFuzzerTestOneInput: one request whose QUERY_STRING is the input up to
// its first NUL byte (an environment text cannot hold one). Aborts when a
// lookup differs from the model.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string query(reinterpret_cast<const char *>(data), size);
    query.resize(strnlen(query.c_str(), query.size()));
    std::string method = "REQUEST_METHOD=GET";
    std::string query_string = "QUERY_STRING=" + query;
    char *envp[] = {method.data(), query_string.data(), nullptr};

    if (CGI_save_env(envp) != 0 || CGI_get_query() == nullptr)
        fail("the request was not captured", "");
    const pair_list pairs = model_parse(query);
    check_lookup(pairs, "schemaversion");
    check_lookup(pairs, "");
    check_lookup(pairs, "schemaversio");
    check_lookup(pairs, "\xff");
    // Names that are present, so that the values themselves are compared.
    for (size_t i = 0; i < pairs.size() && i < 8; ++i)
        check_lookup(pairs, pairs[i].first);
    if (!pairs.empty())
        check_lookup(pairs, pairs.back().first);
    CGI_cleanup();
    return 0;
}
