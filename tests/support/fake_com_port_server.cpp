/*
 * Plays the server end of a TCP link for the client under test. One thread, in run(), polls a wake
 * pipe together with the listener or the client's socket. Raw bytes go straight into data_;
 * otherwise handle() splits them into data and events, and the events are recorded and answered at
 * once. Meanwhile the test's thread sends, pauses, drops and reads the records. mutex_ guards the
 * client socket, the pause flag and the records: code called from run() already holds it, while
 * the public methods take it themselves.
 */
#include "support/fake_com_port_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback_listener.h"

namespace orva::test {
namespace {

using namespace telnet;

}  // namespace

std::string closed_local_port() {
    uint16_t port;
    int fd = listen_on_loopback(port);
    close(fd);
    return std::to_string(port);
}

FakeComPortServer::FakeComPortServer(Behaviour behaviour) : behaviour_(behaviour) {
    listen_fd_ = listen_on_loopback(port_);
    if (behaviour_.receive_buffer > 0)  // inherited by the accepted socket
        setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &behaviour_.receive_buffer,
                   sizeof behaviour_.receive_buffer);
    if (behaviour_.send_buffer > 0)
        setsockopt(listen_fd_, SOL_SOCKET, SO_SNDBUF, &behaviour_.send_buffer,
                   sizeof behaviour_.send_buffer);
    // Non-blocking, so that the loop in run() that empties the pipe ends when no byte is left
    // instead of hanging there.
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

FakeComPortServer::~FakeComPortServer() {
    // The flag is set before the byte is written, so the woken thread finds it. The join comes
    // before the lock, which run() may need to finish its pass, and before the closes, since run()
    // still uses those descriptors.
    stop_ = true;
    char c = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_pipe_[1], &c, 1);
    thread_.join();
    std::lock_guard lock(mutex_);
    if (client_fd_ >= 0) close(client_fd_);
    close(listen_fd_);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
}

void FakeComPortServer::run() {
    while (!stop_) {
        pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {-1, POLLIN, 0}};
        {
            // Held just to choose the descriptor, not over poll(), or the test's thread could not
            // send or pause while the server waits.
            std::lock_guard lock(mutex_);
            // poll() skips a negative descriptor, so during a pause the client's unread bytes
            // don't wake the loop again and again.
            fds[1].fd = client_fd_ >= 0 ? (read_paused_ ? -1 : client_fd_) : listen_fd_;
        }
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            char scrap[64];
            while (read(wake_pipe_[0], scrap, sizeof scrap) > 0) {
            }
        }
        if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::lock_guard lock(mutex_);
        // A pause that came while poll() ran holds from the moment pause_reading() returned.
        if (client_fd_ >= 0 && read_paused_) continue;
        if (client_fd_ < 0) {
            client_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (!behaviour_.greeting.empty()) {
                Bytes bytes;
                if (behaviour_.raw)
                    bytes = behaviour_.greeting;
                else
                    append_escaped(bytes, behaviour_.greeting);
                send_locked(bytes);
            }
            changed_.notify_all();
            continue;
        }
        if (fds[1].fd != client_fd_) continue;
        uint8_t raw[4096];
        // mutex_ is held here, so the read must not wait.
        ssize_t n = recv(client_fd_, raw, sizeof raw, MSG_DONTWAIT);
        if (n > 0) {
            handle(raw, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            client_ending_ = n == 0 ? 1 : -1;
            close(client_fd_);
            client_fd_ = -2;  // gone; never accept another
        }
        changed_.notify_all();
    }
}

void FakeComPortServer::handle(const uint8_t* raw, size_t n) {
    if (behaviour_.raw) {
        data_.insert(data_.end(), raw, raw + n);
        return;
    }
    uint8_t out[4096];
    size_t pos = 0;
    // One read can hold data and several commands. Each step's data is stored before its event is
    // answered, and the event is handled before the next decode, so everything is taken in the
    // order it came.
    while (pos < n) {
        DecodeStep step = decoder_.decode(std::span<const uint8_t>(raw + pos, n - pos), out);
        data_.insert(data_.end(), out, out + step.produced);
        pos += step.consumed;
        if (step.has_event) on_event(decoder_.event());
    }
}

// Runs with mutex_ held, by way of run() and handle(), so replies go through send_locked();
// send_raw() would lock the same mutex again.
void FakeComPortServer::on_event(const Event& event) {
    if (event.kind == Event::Kind::kNegotiation) {
        if (!behaviour_.answer_options) return;
        Bytes reply;
        const bool com_port = event.option == kOptComPort;
        // The client performs COM-PORT (its WILL); the server never does.
        if (event.code == kWill)
            append_negotiation(reply, com_port && behaviour_.refuse_com_port ? kDont : kDo,
                               event.option);
        // WONT and DONT leave the reply empty, and then nothing is sent.
        if (event.code == kDo) append_negotiation(reply, com_port ? kWont : kWill, event.option);
        send_locked(reply);
        return;
    }
    if (event.kind == Event::Kind::kSubnegotiation && event.option == kOptComPort &&
        !event.payload.empty()) {
        // An empty payload never gets here, so commands_of() and answer_com_port() can read the
        // first byte unchecked.
        commands_.emplace_back(event.payload.begin(), event.payload.end());
        answer_com_port(event.payload);
    }
}

void FakeComPortServer::answer_com_port(std::span<const uint8_t> payload) {
    const uint8_t command = payload[0];
    const uint8_t value = payload.size() > 1 ? payload[1] : 0;
    Bytes reply;
    // Zero asks for the setting, anything else changes it, and the answer carries the value now
    // held. With datasize 8, a 7 is stored and answered with 7, and a later 0 is answered with 7
    // too.
    auto answer_byte = [&](uint8_t& field) {
        if (value != 0) field = value;
        if (behaviour_.answer_format) append_com_port(reply, command + kServerReply, field);
    };
    switch (command) {
        case kSetBaudrate:
            // The rate takes four bytes after the command; a shorter payload or a rate of 0 leaves
            // the old rate, which is then the answer.
            if (payload.size() >= 5 && read_u32(payload.subspan(1)) != 0)
                behaviour_.rate = read_u32(payload.subspan(1));
            if (behaviour_.answer_format)
                append_com_port_u32(reply, kSetBaudrate + kServerReply, behaviour_.rate);
            break;
        case kSetDatasize:
            answer_byte(behaviour_.datasize);
            break;
        case kSetParity:
            answer_byte(behaviour_.parity);
            break;
        case kSetStopsize:
            answer_byte(behaviour_.stopsize);
            break;
        case kSetControl:
            if (behaviour_.answer_control)
                append_com_port(reply, kSetControl + kServerReply, value);
            break;
        case kSetModemstateMask:
            append_com_port(reply, command + kServerReply, value);
            if (behaviour_.modem_on_mask)
                append_com_port(reply, kNotifyModemstate + kServerReply, *behaviour_.modem_on_mask);
            break;
        default:
            append_com_port(reply, command + kServerReply, value);
            break;
    }
    send_locked(reply);
}

// The caller holds mutex_. send() may take only part of the bytes, so the loop goes on from done;
// an error other than EINTR drops the rest. MSG_NOSIGNAL keeps a closed connection from killing
// the test with SIGPIPE.
void FakeComPortServer::send_locked(const Bytes& bytes) {
    size_t done = 0;
    while (client_fd_ >= 0 && done < bytes.size()) {
        ssize_t n = send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void FakeComPortServer::send_data(const Bytes& data) {
    Bytes bytes;
    if (behaviour_.raw)
        bytes = data;
    else
        append_escaped(bytes, data);
    send_raw(bytes);
}

void FakeComPortServer::send_raw(const Bytes& bytes) {
    // Waits before locking, because connected_once() takes the same mutex. The lock then keeps an
    // answer from run() out of the middle of these bytes.
    wait_until([this] { return connected_once(); });
    std::lock_guard lock(mutex_);
    send_locked(bytes);
}

void FakeComPortServer::notify_modem(uint8_t state) {
    Bytes bytes;
    append_com_port(bytes, kNotifyModemstate + kServerReply, state);
    send_raw(bytes);
}

void FakeComPortServer::notify_line(uint8_t state) {
    Bytes bytes;
    append_com_port(bytes, kNotifyLinestate + kServerReply, state);
    send_raw(bytes);
}

void FakeComPortServer::drop_client() {
    wait_until([this] { return connected_once(); });
    std::lock_guard lock(mutex_);
    if (client_fd_ >= 0) close(client_fd_);
    client_fd_ = -2;
    char c = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_pipe_[1], &c, 1);
}

void FakeComPortServer::pause_reading() {
    std::lock_guard lock(mutex_);
    read_paused_ = true;
    char c = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_pipe_[1], &c, 1);
}

void FakeComPortServer::resume_reading() {
    std::lock_guard lock(mutex_);
    read_paused_ = false;
    // The poll() under way may have left the client out; the byte starts a new pass at once, not
    // after the 1 s timeout.
    char c = 0;
    [[maybe_unused]] ssize_t ignored = write(wake_pipe_[1], &c, 1);
}

int FakeComPortServer::client_ending() const {
    std::lock_guard lock(mutex_);
    return client_ending_;
}

bool FakeComPortServer::connected_once() const {
    std::lock_guard lock(mutex_);
    // -1 means that no client has come yet. The -2 of an ended connection counts as connected, so
    // a later send returns without waiting for the bound.
    return client_fd_ != -1;
}

Bytes FakeComPortServer::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

std::vector<Bytes> FakeComPortServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<Bytes> FakeComPortServer::commands_of(uint8_t command) const {
    std::vector<Bytes> found;
    for (const Bytes& c : commands())
        if (c[0] == command) found.push_back(c);
    return found;
}

bool FakeComPortServer::wait_until(const std::function<bool()>& pred,
                                   std::chrono::milliseconds bound) const {
    // pred() may call the locking accessors, so it runs unlocked; the short wait covers a
    // change that lands between the check and the wait.
    auto deadline = std::chrono::steady_clock::now() + bound;
    // pred() is asked before the clock, so even a zero bound checks once.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace orva::test
