#include "trace.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vyk_sim {
namespace {

// Room kept for the note that ends a full trace and for the file's end.
constexpr uint64_t reserve = 512;
const char head[] = "{\"traceEvents\":[\n";
const char tail[] = "\n]}\n";

std::string quoted(const std::string &s) { return nlohmann::json(s).dump(); }

std::string us(uint64_t ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
    return b;
}

} // namespace

Trace::Trace(const std::string &path, uint64_t max_bytes)
    : file_(std::fopen(path.c_str(), "w")), path_(path),
      limit_(max_bytes < min_bytes ? min_bytes : max_bytes) {
    if (file_ == nullptr) throw std::runtime_error("trace " + path + ": " + std::strerror(errno));
    std::fputs(head, file_);
    written_ = sizeof head - 1;
}

Trace::~Trace() {
    std::fputs(tail, file_);
    std::fclose(file_);
}

void Trace::put(const std::string &event) {
    if (full_) return;
    if (written_ + event.size() + 2 + reserve > limit_) {
        full_ = true;
        const std::string note = "{\"name\":" +
                                 quoted("trace stopped: it reached its size limit of " +
                                        std::to_string(limit_) + " bytes") +
                                 ",\"ph\":\"i\",\"s\":\"g\",\"ts\":" + us(last_ts_ns_) +
                                 ",\"pid\":0,\"tid\":0}";
        std::fputs(",\n", file_);
        std::fputs(note.c_str(), file_);
        return;
    }
    if (!first_) std::fputs(",\n", file_);
    first_ = false;
    std::fputs(event.c_str(), file_);
    written_ += event.size() + 2;
}

void Trace::name_cable(size_t cable, const std::string &name) {
    put("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + std::to_string(cable) +
        ",\"tid\":0,\"args\":{\"name\":" + quoted(name) + "}}");
}

void Trace::round_trip(size_t cable, uint64_t client, const std::string &node, bool selection,
                       uint32_t instruction, uint64_t bits, uint64_t start_ns,
                       uint64_t duration_ns) {
    const std::string ids = ",\"pid\":" + std::to_string(cable) + ",\"tid\":" + std::to_string(client);
    if (named_.size() < 4096 && named_.emplace(cable, client).second)
        put("{\"name\":\"thread_name\",\"ph\":\"M\"" + ids + ",\"args\":{\"name\":\"client " +
            std::to_string(client) + "\"}}");
    last_ts_ns_ = start_ns;
    put(std::string("{\"name\":\"") + (selection ? "selection" : "scan") + "\",\"ph\":\"X\",\"ts\":" +
        us(start_ns) + ",\"dur\":" + us(duration_ns) + ids + ",\"args\":{\"node\":" + quoted(node) +
        ",\"instruction\":" + std::to_string(instruction) + ",\"bits\":" + std::to_string(bits) + "}}");
}

void Trace::peer_call(size_t cable, uint64_t client, const std::string &peer, bool ok,
                      uint64_t start_ns, uint64_t duration_ns) {
    put("{\"name\":\"peer call\",\"ph\":\"i\",\"s\":\"t\",\"ts\":" + us(start_ns) +
        ",\"pid\":" + std::to_string(cable) + ",\"tid\":" + std::to_string(client) +
        ",\"args\":{\"peer\":" + quoted(peer) + ",\"ok\":" + (ok ? "true" : "false") +
        ",\"real_us\":" + us(duration_ns) + "}}");
}

} // namespace vyk_sim
