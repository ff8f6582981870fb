#include "torvek2/snapshot/coordinate_geometry.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

using json = nlohmann::json;

json ltrb_to_xywh(const json& rect) {
    const auto values = four_numbers(rect);
    if (!values) throw ValueRefusal(std::string(MSG_LTRB_NOT_FINITE));
    const auto [left, top, right, bottom] = *values;
    if (!(right > left) || !(bottom > top)) throw ValueRefusal(std::string(MSG_LTRB_NOT_POSITIVE));
    bool whole = true;
    for (const json& v : rect) whole = whole && v.is_number_integer();
    if (whole) {
        const auto at = [&](std::size_t i) { return rect[i].get<std::int64_t>(); };
        return json::array({at(0), at(1), at(2) - at(0), at(3) - at(1)});
    }
    return json::array({left, top, right - left, bottom - top});
}

json safe_rect_xywh_from_frame(const json& frame, bool full_client_fallback) {
    const json& context = value_of(frame, "current_context");
    const json* source = nullptr;
    if (is_present(context, "safe_rect")) {
        source = &context;
    } else if (is_present(frame, "safe_rect")) {
        source = &frame;
    }
    if (!source) {
        if (!full_client_fallback) return nullptr;
        // The whole client from its own origin: [0, 0, width, height].
        json whole = ltrb_to_xywh(value_of(frame, "physical_client_rect"));
        whole[0] = 0;
        whole[1] = 0;
        return whole;
    }
    const json& format = value_of(*source, "safe_rect_format");
    if (!format.is_null() && !(format.is_string() && format.get<std::string>() == CLIENT_LTRB)) {
        throw ValueRefusal(std::string(MSG_SAFE_RECT_NOT_LTRB));
    }
    return ltrb_to_xywh((*source)["safe_rect"]);
}

}  // namespace torvek2
