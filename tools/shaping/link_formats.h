#pragma once

// The uploaded link in the form people paste it: the URL itself, or Markdown, HTML or BBCode that
// shows an image or names a file. Pure functions of their arguments.

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

enum class LinkFormat { url, markdown, html, bbcode };

// "url", "markdown", "html", "bbcode"; nullopt for another name.
std::optional<LinkFormat> linkFormatNamed(std::string_view name);

// `url` in `format`: an image as the format shows one (`![name](url)`, `<img src alt>`,
// `[img]url[/img]`), another file as a link named `name`. Each part is escaped as its format needs,
// so that neither a file's name nor a server's URL can end the markup early; line breaks in the
// name become spaces.
std::string formatLink(LinkFormat format, std::string_view url, std::string_view name, bool isImage);

}  // namespace tessary
