#pragma once

// A session's reading ahead for its life: one batched read, when it starts,
// of the ranges the last session of the same plans touched on the process,
// the session's single reads answered from those bytes where they hold them,
// and what this session reads kept for the next one when it ends. Every
// value is still watched, so a session's final check reads the process
// itself (see ReadPlans).

#include <memory>

namespace mini_torvek {

class Reader;      // memory/native_readonly.hpp
class ReadPlans;   // memory/native_readonly.hpp
struct ReadAhead;  // memory/native_readonly.hpp

class SessionReadAhead {
public:
    SessionReadAhead();
    // Stops the reader reading ahead and keeps what it touched for the next
    // session of the plans; a plan not kept only costs that session its batch.
    ~SessionReadAhead();
    SessionReadAhead(const SessionReadAhead&) = delete;
    SessionReadAhead& operator=(const SessionReadAhead&) = delete;

    // From now on `reader` reads ahead by `plans`; null: it stops, and what
    // it read under earlier plans is not kept. The reader must outlive this.
    void start(Reader& reader, std::shared_ptr<ReadPlans> plans);

private:
    Reader* reader_ = nullptr;
    std::shared_ptr<ReadPlans> plans_;  // null: no reading ahead
    std::unique_ptr<ReadAhead> ahead_;  // kept from start to start: a steady plan allocates nothing
};

}  // namespace mini_torvek
