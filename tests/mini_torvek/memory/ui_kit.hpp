#pragma once
// A small guarded session over the synthetic process for the native Unity UI
// reader, and the kits that lay out Unity hierarchies and canvases for it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/unity_ui.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"

namespace mini_torvek::testing {

using nlohmann::json;

// The session interface over a process reader: guarded reads re-read by
// assert_stable, classes checked against declared rows by name and offsets.
class KitUiSession : public NativeUiSession {
public:
    KitUiSession(std::unique_ptr<Reader> reader, std::uint64_t base, json shape)
        : reader_(std::move(reader)), base_(base), shape_(std::move(shape)) {}

    Reader& reader() override { return *reader_; }
    const json& plan() const override { return plan_; }
    std::uint64_t base() const override { return base_; }
    std::string watch(std::uint64_t address, std::size_t size) override {
        std::string b = reader_->read(address, size);
        guards_.emplace_back(address, b);
        return b;
    }
    const FieldOffsets& fields(std::uint64_t klass, const json& row) override {
        const ClassLayout& layout = reader_->layout(klass);
        if (layout.name != row.at("name") || layout.namespace_ != row.at("namespace")) throw MemoryValueError("class differs");
        FieldOffsets& out = offsets_[{klass, row.dump()}];
        for (const json& f : row.at("fields")) {
            const auto& runtime = layout.fields.at(f.at("index").get<std::size_t>());
            if (runtime.name != f.at("name") || runtime.offset != f.at("offset")) throw MemoryValueError("field differs");
            out[runtime.name] = runtime.offset;
        }
        return out;
    }
    const json& source_shape(const std::string& name, const std::optional<std::string>& ns) override {
        if (name != shape_.at("name") || ns != shape_.at("namespace").get<std::string>()) throw MemoryValueError("no shape " + name);
        return shape_;
    }
    void assert_stable() override {
        for (const auto& [address, bytes] : guards_) {
            if (reader_->read(address, bytes.size()) != bytes) throw MapReadPending("changed while read");
        }
    }
    std::size_t guard_count() const { return guards_.size(); }

private:
    std::unique_ptr<Reader> reader_;
    std::uint64_t base_;
    json shape_;
    json plan_ = json::object();
    std::vector<std::pair<std::uint64_t, std::string>> guards_;
    std::map<std::pair<std::uint64_t, std::string>, FieldOffsets> offsets_;
};

struct UiKit : MemoryKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    std::unique_ptr<KitUiSession> session;

    KitUiSession& open() {
        session = std::make_unique<KitUiSession>(reader(), b.base(), scene.object_shape());
        return *session;
    }
    NativeUnityUI ui(NativeUiPins pins = current_ui_pins()) { return NativeUnityUI(open(), unity_module, pins); }

    // A RectTransform at index 0 of a new hierarchy with `rect`, under the
    // given chain of parent transforms (innermost first).
    std::uint64_t rect_under(std::array<float, 4> rect, const fixtures::Trs& own, const std::vector<fixtures::Trs>& parents = {}) {
        const std::uint64_t h = scene.hierarchy();
        scene.transform(h, 0, parents.empty() ? -1 : 1, own);
        for (std::size_t i = 0; i < parents.size(); ++i) {
            const auto index = static_cast<std::int32_t>(i + 1);
            scene.transform(h, index, i + 1 == parents.size() ? -1 : index + 1, parents[i]);
        }
        return scene.managed("RectTransform", scene.native_rect_transform(h, 0, rect));
    }
};

struct CanvasKit : UiKit {
    std::uint64_t h = scene.hierarchy();

    // A canvas whose transform is entry `index` of the kit's hierarchy.
    std::uint64_t canvas_at(std::int32_t index, fixtures::UnityUiScene::CanvasDesc d = {}) {
        d.game_object = scene.native_game_object(scene.native_transform(h, index));
        return scene.native_canvas(d);
    }
    std::uint64_t managed_canvas(std::uint64_t native) { return scene.managed("Canvas", native); }
};

}  // namespace mini_torvek::testing
