/*
 * Builds a message's content value, keeping the plain string form when there are no images and
 * leaving blank text and blank images out of the part list.
 */
#include "internal/shared/ai/chat/multimodal.h"

#include "internal/shared/core/strings.h"

namespace chat {

jsonutil::Json MessageWireContent(std::string_view text, const std::vector<std::string>& images) {
  if (images.empty()) return jsonutil::Json(std::string(text));
  jsonutil::Json parts = jsonutil::Json::array();
  if (!core::TrimSpace(text).empty()) {
    parts.push_back(jsonutil::Object().Put("type", "text").Put("text", text).Build());
  }
  for (const auto& image : images) {
    if (core::TrimSpace(image).empty()) continue;
    parts.push_back(jsonutil::Object()
                        .Put("type", "image_url")
                        .Put("image_url", jsonutil::Object().Put("url", image).Build())
                        .Build());
  }
  // With blank text and only blank images the list would be empty, so the text goes out as a
  // string.
  if (parts.empty()) return jsonutil::Json(std::string(text));
  return parts;
}

}  // namespace chat
