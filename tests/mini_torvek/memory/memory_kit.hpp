#pragma once
// The common setup of the memory reader tests: a client folder with the
// synthetic files, an in-memory image with the IL2CPP builder over it, the
// in-memory process calls and a resource folder for layout documents.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek::testing {

struct MemoryKit {
    fixtures::TempDir dir;
    fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::MemoryImage image;
    fixtures::Il2cppBuilder b{image, client.game_assembly()};
    fixtures::FakeProcess fake{image};

    MemoryKit() { image.image_path = client.exe().string(); }

    ReadSources sources() { return {&fake, dir / "resources", nullptr, dir.path()}; }
    void write_layout(const std::string& name, const nlohmann::json& doc) {
        fixtures::write_text(dir / "resources" / "ui-rules" / name, doc.dump());
    }
    std::unique_ptr<Reader> reader(ReaderVariant v = ReaderVariant::Plain, std::stop_token stop = {}) {
        return std::make_unique<Reader>(image.pid, std::move(stop), v, &fake);
    }
};

}  // namespace mini_torvek::testing
