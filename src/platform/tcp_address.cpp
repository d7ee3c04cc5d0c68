// host:port text, the same for every socket API.
#include <string>

#include "platform/tcp_socket.h"

namespace orva {

std::string host_port_text(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

bool split_host_port(const std::string& text, std::string& host, std::string& port,
                     std::string& error) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "\"" + text + "\" is not [address]:port";
            return false;
        }
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "\"" + text + "\" has no :port";
            return false;
        }
        host = text.substr(0, colon);
    }
    port = text.substr(colon + 1);
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    if (host.empty() || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
        error = "\"" + text + "\" is not host:port with a port from 1 to 65535";
        return false;
    }
    return true;
}

}  // namespace orva
