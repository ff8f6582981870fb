#include "mini_torvek/memory/session_read_ahead.hpp"

#include <utility>

#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {

SessionReadAhead::SessionReadAhead() = default;

SessionReadAhead::~SessionReadAhead() {
    if (!plans_) return;
    try {
        reader_->set_read_ahead(nullptr);
        plans_->keep(reader_->pid(), reader_->started_at_text(), *ahead_);
    } catch (...) {
        // A plan not kept only costs the next session its batch.
    }
}

void SessionReadAhead::start(Reader& reader, std::shared_ptr<ReadPlans> plans) {
    reader.set_read_ahead(nullptr);
    reader_ = &reader;
    plans_ = std::move(plans);
    if (!plans_) return;
    if (!ahead_) ahead_ = std::make_unique<ReadAhead>();
    ahead_->load(reader, *plans_, reader.started_at_text());
    reader.set_read_ahead(ahead_.get());
}

}  // namespace mini_torvek
