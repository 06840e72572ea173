#pragma once

#include <optional>
#include <string_view>

#include <QString>

#include "subscription/ServerNode.h"

// ServerNode::fromLinkVesprin without its console line: why a link was refused goes to `refusal` (when not
// null; otherwise to the console, as fromLinkVesprin does). For the readers of whole lists, which tell
// refusals in bounds themselves.
std::optional<ServerNode> readVesprinLink(std::string_view line, QString* refusal);
