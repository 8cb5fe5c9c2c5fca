// The libwebsockets echo server of the echo benchmark: one context served by
// one thread, each message gathered from its fragments and written back
// whole (lws buffers what the socket does not take). A connection with
// several echoes waiting stops reading until they have gone out.
#ifndef NUVO_BENCH_WS_LWS_ECHO_H
#define NUVO_BENCH_WS_LWS_ECHO_H

#include <libwebsockets.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace lws_echo {

constexpr size_t kHeld = 16; // echoes waiting before reading stops

struct Message {
    std::vector<unsigned char> Bytes; // LWS_PRE bytes of room, then the payload
    bool Binary;
};

struct Session {
    std::deque<Message> Out;
    std::vector<unsigned char> Current;
    bool Binary = false;
    bool Stopped = false;
};

inline int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len)
{
    auto *s = static_cast<Session *>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        new (s) Session();
        s->Current.resize(LWS_PRE);
        break;
    case LWS_CALLBACK_RECEIVE: {
        if (lws_is_first_fragment(wsi))
            s->Binary = lws_frame_is_binary(wsi);
        auto *p = static_cast<unsigned char *>(in);
        s->Current.insert(s->Current.end(), p, p + len);
        if (lws_is_final_fragment(wsi) && !lws_remaining_packet_payload(wsi)) {
            s->Out.push_back(Message{std::move(s->Current), s->Binary});
            s->Current.assign(LWS_PRE, 0);
            lws_callback_on_writable(wsi);
            if (s->Out.size() >= kHeld && !s->Stopped) {
                s->Stopped = true;
                lws_rx_flow_control(wsi, 0);
            }
        }
        break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        if (s->Out.empty())
            break;
        Message &m = s->Out.front();
        size_t size = m.Bytes.size() - LWS_PRE;
        if (lws_write(wsi, m.Bytes.data() + LWS_PRE, size, m.Binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT) < int(size))
            return -1;
        s->Out.pop_front();
        if (!s->Out.empty())
            lws_callback_on_writable(wsi);
        if (s->Stopped && s->Out.size() < kHeld / 2) {
            s->Stopped = false;
            lws_rx_flow_control(wsi, 1);
        }
        break;
    }
    case LWS_CALLBACK_CLOSED:
        s->~Session();
        break;
    default:
        break;
    }
    return 0;
}

// Runs until Stop; Port is known once Start returns.
struct Server {
    lws_context *Context = nullptr;
    std::thread Thread;
    std::atomic<bool> Stopping{false};
    int Port = 0;

    bool Start()
    {
        static const lws_protocols protocols[] = {
            {"echo", callback, sizeof(Session), 65536, 0, nullptr, 0},
            {nullptr, nullptr, 0, 0, 0, nullptr, 0},
        };
        lws_set_log_level(0, nullptr);
        lws_context_creation_info info = {};
        info.port = 0;
        info.iface = "127.0.0.1";
        info.protocols = protocols;
        info.count_threads = 1;
        info.pt_serv_buf_size = 65536;
        info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
        Context = lws_create_context(&info);
        if (!Context)
            return false;
        Port = lws_get_vhost_listen_port(lws_get_vhost_by_name(Context, "default"));
        Thread = std::thread([this] {
            while (!Stopping.load() && lws_service(Context, 0) >= 0) {
            }
        });
        return Port > 0;
    }
    void Stop()
    {
        Stopping = true;
        if (Context)
            lws_cancel_service(Context);
        if (Thread.joinable())
            Thread.join();
        if (Context)
            lws_context_destroy(Context);
        Context = nullptr;
    }
};

}  // namespace lws_echo

#endif
