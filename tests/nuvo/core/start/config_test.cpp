// nuvo.json records in process: every validation message, defaults, what
// stays in the custom values, path resolution, the revision owner and the
// comparison helpers reload uses.
#include "core/host_internal.h"

#include <gtest/gtest.h>
#include <tuz/error.h>
#include <tuz/json.h>
#include <tuz/memory.h>

#include <string>

namespace {

// Ties one parse to one free, so a test can leave at a failed ASSERT without leaking the config.
// Everything reached through server() belongs to Config and dies with this object, and a copy
// would free the same config twice, so keep it as a local.
struct Parsed {
    nuvoconfig Config;
    bool Ok;
    // The default source does two jobs: its full path appears in the root error message, and its
    // directory, /site/conf, is the base for relative paths such as devfile.
    explicit Parsed(const std::string &json, const char *source = "/site/conf/nuvo.json")
    {
        xvalue *root = tuzJsonParse(xstrview{json.data(), json.size()});
        // The tree is not released here. After a successful parse, Config.Root holds what the
        // parser left of it.
        Ok = nuvoConfigParse(source, root, &Config);
    }
    // Runs after failed parses too, as in every row of Messages, so nuvoConfigFree has to cope
    // with a config that was only partly filled.
    ~Parsed() { nuvoConfigFree(&Config); }
    // No bounds check: assert Ok, and ServerCount where it matters, before indexing.
    NUVO_ServerInfo *server(uint32_t i) const { return Config.Servers[i]; }
};

// Compact text makes a whole value comparable in one EXPECT. The expected strings list keys in the
// order of the input, so reordering an input's keys means reordering its expectation.
std::string json(const xvalue *value)
{
    size_t size = 0;
    char *text = tuzJsonStringify(value, false, &size);
    // Copies by the returned size before the buffer goes back through tuzFree, which pairs with
    // the library's allocation.
    std::string out(text, size);
    tuzFree(text);
    return out;
}

}  // namespace

// Each row is one config that must be refused with exactly this text. Keep a row wrong in a single
// way, or the message will depend on which check the parser runs first. Range rows sit just past
// the limit: 1025 for a maximum of 1024, 65536 for 65535.
TEST(Config, Messages)
{
    struct Case {
        const char *Json;
        const char *Message;
    } cases[] = {
        {R"([])", "parse '/site/conf/nuvo.json' failed: root expect object"},
        {R"({"engine": 1, "services": []})", "field 'engine' expect object"},
        {R"({"engine": {"workers": -1}, "services": []})", "field 'engine.workers' expect integer in range 0..1024"},
        {R"({"engine": {"workers": 1025}, "services": []})", "field 'engine.workers' expect integer in range 0..1024"},
        {R"({"engine": {"workers": 2.0}, "services": []})", "field 'workers' expect int"},
        {R"({"shutdown_timeout": "5s", "services": []})", "field 'shutdown_timeout' expect int"},
        {R"({"shutdown_timeout": 1.5, "services": []})", "field 'shutdown_timeout' expect int"},
        {R"({"shutdown_timeout": -1, "services": []})",
         "field 'shutdown_timeout' expect integer in range 0..3600000 (milliseconds)"},
        {R"({"shutdown_timeout": 3600001, "services": []})",
         "field 'shutdown_timeout' expect integer in range 0..3600000 (milliseconds)"},
        {R"({})", "field 'services' expect array"},
        {R"({"services": [1]})", "field 'services[0]' expect object"},
        {R"({"services": [{"class": "ftp", "name": "a"}]})", "field 'class' must be http/app/ws/tcp/udp/custom"},
        {R"({"services": [{"class": 3}]})", "field 'class' expect string"},
        {R"({"services": [{"class": "app", "enabled": "yes"}]})", "field 'enabled' expect bool"},
        {R"({"services": [{"class": "app", "name": ""}]})", "field 'name' required"},
        {R"({"services": [{"class": "app", "name": "a", "backlog": -1}]})", "field 'backlog' out of range"},
        {R"({"services": [{"class": "app", "name": "a", "backlog": 2147483648}]})", "field 'backlog' out of range"},
        {R"({"services": [{"class": "app", "name": "a", "recv_limit": -5}]})", "field 'recv_limit' out of range"},
        {R"({"services": [{"class": "udp", "name": "a", "port": 5, "recv_limit": 65536}]})",
         "field 'recv_limit' exceeds UDP datagram limit 65535"},
        {R"({"services": [{"class": "http", "name": "a"}]})", "field 'port' required (1-65535) for class 'http'"},
        {R"({"services": [{"class": "app", "name": "a", "port": 65536}]})",
         "field 'port' required (1-65535 or 0 (auto)) for class 'app'"},
        {R"({"services": [{"class": "udp", "name": "a", "port": 5, "tls": true}]})", "field 'tls' not supported on udp"},
        {R"({"services": [{"class": "tcp", "name": "a", "port": 5, "tls": true, "port_tls": 0}]})",
         "field 'port_tls' out of range (1-65535)"},
        {R"({"services": [{"class": "tcp", "name": "a", "port": 5, "tls": true, "port_tls": 5}]})",
         "plain and tls listeners for server 'a' must use different endpoints"},
        {R"({"services": [{"class": "tcp", "name": "a", "ip": "", "port": 5, "tls": true, "port_tls": 5,
             "ip_tls": "0.0.0.0"}]})",
         "plain and tls listeners for server 'a' must use different endpoints"},
        {R"({"services": [{"class": "app", "name": "a", "host_default": []}]})", "field 'host_default' expect object"},
        {R"({"services": [{"class": "app", "name": "a", "host_default": {"name": ""}}]})",
         "host_default field 'name' must not be empty"},
        {R"({"services": [{"class": "app", "name": "a", "hosts": {}}]})", "field 'hosts' expect array"},
        {R"({"services": [{"class": "app", "name": "a", "hosts": [{"name": "h", "host": "x"}, 2]}]})",
         "field 'hosts[1]' expect object"},
        {R"({"services": [{"class": "app", "name": "a", "hosts": [{"host": "x"}]}]})", "field 'hosts[0].name' required"},
        {R"({"services": [{"class": "app", "name": "a", "hosts": [{"name": "default", "host": "x"}]}]})",
         "duplicate host name 'default'"},
        {R"({"services": [{"class": "ws", "name": "a", "port": 1, "devfile": "w.c",
             "hosts": [{"name": "h", "host": "x", "devfile": "h.c"}, {"name": "h", "host": "y"}]}]})",
         "duplicate host name 'h'"},
        {R"({"services": [{"class": "http", "name": "a", "port": 1, "hosts": [{"name": "h"}]}]})",
         "virtual host 'h' requires non-empty field 'host'"},
        {R"({"services": [{"class": "app", "name": "a"}, {"class": "custom", "name": "a"}]})",
         "duplicate server name 'a'"},
        {R"({"services": [{"class": "app", "name": "a", "hosts": [{"name": "h", "host": 5}]}]})",
         "field 'host' expect string"},
    };
    for (const Case &c : cases) {
        // A fresh object per row, so no error text or partly built server carries over to the next
        // one.
        Parsed p(c.Json);
        EXPECT_FALSE(p.Ok) << c.Json;
        EXPECT_STREQ(p.Config.Error, c.Message) << c.Json;
    }
    // Passed in without an initializer: the parse itself must set up the struct even when it fails
    // at once, because Error is read and the config freed afterwards.
    nuvoconfig config;
    // Drops any error left by earlier calls, so the expected text does not depend on the rows
    // above.
    tuzClearError();
    // A null source is reported as '<memory>', and a null root gets the same message as a root of
    // the wrong type.
    EXPECT_FALSE(nuvoConfigParse(nullptr, nullptr, &config));
    EXPECT_STREQ(config.Error, "parse '<memory>' failed: root expect object");
    nuvoConfigFree(&config);
}

TEST(Config, DefaultsAndCustomKeys)
{
    // Three classes show three treatments: app gets defaults, custom keeps its port keys unread,
    // and tcp sets its listener fields explicitly.
    Parsed p(R"({"engine": {"workers": 4, "x": 1}, "services": [
        {"class": "app", "name": "ui", "window": {"url": "/w"}, "devfile": "app.c",
         "host_default": {"devlang": "c", "extra": true},
         "hosts": [{"name": "off", "enabled": false, "k": "v"}]},
        {"class": "custom", "name": "c", "port": "any", "port_tls": 99, "ip_tls": 7},
        {"class": "tcp", "name": "t", "port": 80, "tls": true, "ip": "10.0.0.1", "ip_tls": "10.0.0.2",
         "port_tls": 80, "backlog": 7, "recv_limit": 4096}],
        "app": {"k": 2}})");
    // Must be an ASSERT, since the lines below dereference servers that a failed parse may not
    // have built.
    ASSERT_TRUE(p.Ok) << p.Config.Error;
    EXPECT_EQ(p.Config.EngineWorkers, 4u);
    EXPECT_EQ(p.Config.ShutdownTimeout, 5000u);
    ASSERT_EQ(p.Config.ServerCount, 3u);
    NUVO_ServerInfo *ui = p.server(0);
    EXPECT_TRUE(ui->Enabled);
    EXPECT_STREQ(ui->IP, "127.0.0.1");
    EXPECT_EQ(ui->Port, 0);
    // The TLS port has its default even though this service never mentions tls.
    EXPECT_EQ(ui->PortTLS, 443);
    EXPECT_EQ(ui->State, NUVO_RUN_STARTING);
    // Custom holds only what the parser did not consume: class, name, devfile, host_default and
    // hosts are gone, and window stays.
    EXPECT_EQ(json(ui->Custom), R"({"window":{"url":"/w"}})");
    EXPECT_STREQ(ui->DefaultHost->Name, "default");
    // The devfile was written on the service, not in host_default, yet it ends up on the default
    // host, resolved against /site/conf.
    EXPECT_STREQ(ui->DefaultHost->DevFile, "/site/conf/app.c");
    EXPECT_EQ(json(ui->DefaultHost->Custom), R"({"extra":true})");
    EXPECT_TRUE(nuvoHostHasScript(ui->DefaultHost));
    ASSERT_EQ(ui->HostCount, 1u);
    // A disabled host stays in the list and is counted. This one also has no host field, which
    // Messages shows being refused for an http host.
    EXPECT_FALSE(ui->Hosts[0]->Enabled);
    EXPECT_EQ(ui->Hosts[0]->Server, ui);
    EXPECT_EQ(json(ui->Hosts[0]->Custom), R"({"k":"v"})");
    NUVO_ServerInfo *custom = p.server(1);
    EXPECT_EQ(custom->IP, nullptr);
    // For class custom these keys are plain data: a string port and a numeric ip_tls raise no
    // error and are kept as written.
    EXPECT_EQ(json(custom->Custom), R"({"port":"any","port_tls":99,"ip_tls":7})");
    // With no leftover keys the value is an empty object, not null.
    EXPECT_EQ(json(custom->DefaultHost->Custom), "{}");
    NUVO_ServerInfo *t = p.server(2);
    EXPECT_EQ(t->Port, 80);
    EXPECT_EQ(t->PortTLS, 80);
    EXPECT_STREQ(t->IPTLS, "10.0.0.2");
    EXPECT_EQ(t->Backlog, 7u);
    EXPECT_EQ(t->RecvLimit, 4096u);
    // Services is removed whole, while engine loses only workers and keeps the unknown x.
    EXPECT_EQ(json(p.Config.Root), R"({"engine":{"x":1},"app":{"k":2}})");
    // The shutdown timeout is the host's key: it leaves the root's custom value.
    for (const char *value : {"0", "250", "3600000"}) {
        // Both ends of the range are accepted: 0 and 3600000 pass here, while -1 and 3600001 fail
        // in Messages.
        Parsed t(std::string(R"({"services": [], "shutdown_timeout": )") + value + "}");
        ASSERT_TRUE(t.Ok) << t.Config.Error;
        EXPECT_EQ(t.Config.ShutdownTimeout, uint32_t(std::stoul(value)));
        EXPECT_EQ(json(t.Config.Root), "{}");
    }
}

TEST(Config, PathResolution)
{
    const char *text = R"({"services": [{"class": "app", "name": "a", "path": "www", "dev_inc": "inc;more",
        "dev_lib": "/abs/lib", "hosts": [{"name": "h", "host": "x", "tls_cert": "c.pem", "tls_key": "k.pem",
        "tls_ca": "", "devfile": "../up.c"}]}]})";
    Parsed p(text, "/srv/site/nuvo.json");
    ASSERT_TRUE(p.Ok) << p.Config.Error;
    NUVO_HostInfo *d = p.server(0)->DefaultHost, *h = p.server(0)->Hosts[0];
    EXPECT_STREQ(d->Path, "/srv/site/www");
    EXPECT_STREQ(d->DevInc, "/srv/site/inc;more");
    EXPECT_STREQ(d->DevLib, "/abs/lib");
    EXPECT_STREQ(h->TlsCert, "/srv/site/c.pem");
    EXPECT_STREQ(h->TlsKey, "/srv/site/k.pem");
    // An empty path stays empty. Joining it to the base would turn an unset file into the
    // directory /srv/site.
    EXPECT_STREQ(h->TlsCA, "");
    // The parent step is folded away: /srv/site plus ../up.c becomes /srv/up.c.
    EXPECT_STREQ(h->DevFile, "/srv/up.c");
    // Without a source the base is the application directory.
    Parsed memory(text, nullptr);
    ASSERT_TRUE(memory.Ok);
    EXPECT_EQ(std::string(memory.server(0)->DefaultHost->Path), std::string(nuvoAppDir()) + "/www");
}

TEST(Config, OwnerLifetime)
{
    // Must come from the tuz heap, because the last release frees the owner itself. Zero filling
    // also gives the count of 0 that the first retain is tested with.
    auto *owner = static_cast<nuvoconfigowner *>(tuzCalloc(1, sizeof(nuvoconfigowner)));
    std::string text = R"({"services": [{"class": "app", "name": "a"}]})";
    ASSERT_TRUE(nuvoConfigParse("n.json", tuzJsonParse(xstrview{text.data(), text.size()}), &owner->Config));
    owner->Config.Servers[0]->ConfigOwner = owner;
    EXPECT_FALSE(nuvoConfigOwnerRetain(owner));  // count 0: not alive
    // The creator's own reference. Retain takes the count to 2, the first release back to 1, and
    // the second to 0, after which owner must not be touched.
    owner->Count = 1;
    EXPECT_TRUE(nuvoConfigOwnerRetain(owner));
    nuvoConfigOwnerRelease(owner);
    EXPECT_EQ(owner->Count, 1);
    nuvoConfigOwnerRelease(owner);  // frees the owner and its server; ASan checks the rest
    nuvoconfigowner stuck{};
    // One more reference would overflow the 32-bit count, so retain must refuse. This owner lives
    // on the stack and must never be released.
    stuck.Count = INT32_MAX;
    EXPECT_FALSE(nuvoConfigOwnerRetain(&stuck));
}

TEST(Config, Helpers)
{
    Parsed p(R"({"services": [{"class": "tcp", "name": "a", "port": 1, "devfile": "m.c",
        "header_limit": 100, "body_limit": -1, "path_limit": "9", "big": 18446744073709551615}]})");
    ASSERT_TRUE(p.Ok) << p.Config.Error;
    const xvalue *custom = p.server(0)->Custom;
    char message[NUVO_MESSAGE_SIZE];
    // A value no call here should produce, so the checks prove that the output was really written.
    int64_t value = -7;
    EXPECT_TRUE(nuvoConfigCustomInt(custom, "header_limit", &value, message));
    EXPECT_EQ(value, 100);
    // An absent key is a success that writes 0, replacing the 100 from the call before.
    EXPECT_TRUE(nuvoConfigCustomInt(custom, "absent", &value, message));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(nuvoConfigCustomInt(nullptr, "x", &value, message));
    EXPECT_FALSE(nuvoConfigCustomInt(custom, "body_limit", &value, message));
    EXPECT_STREQ(message, "custom field 'body_limit' expect non-negative int");
    EXPECT_FALSE(nuvoConfigCustomInt(custom, "path_limit", &value, message));
    EXPECT_STREQ(message, "custom field 'path_limit' expect int");
    // This number is 2^64-1, beyond int64_t. Only the success is checked, not the value stored.
    EXPECT_TRUE(nuvoConfigCustomInt(custom, "big", &value, message));

    // Shallow copies: a and b share their pointers with the default host that p owns, so neither
    // may be freed. Each check below restores b and then changes one field.
    NUVO_HostInfo a = *p.server(0)->DefaultHost, b = a;
    EXPECT_TRUE(nuvoHostConfigEqual(&a, &b));
    b.Enabled = false;
    EXPECT_FALSE(nuvoHostConfigEqual(&a, &b));
    b = a;
    b.DevFile = nullptr;
    EXPECT_FALSE(nuvoHostConfigEqual(&a, &b));
    b = a;
    b.Custom = nullptr;
    EXPECT_FALSE(nuvoHostConfigEqual(&a, &b));

    EXPECT_TRUE(nuvoStrEqualOrNull(nullptr, nullptr));
    EXPECT_FALSE(nuvoStrEqualOrNull("", nullptr));
    EXPECT_TRUE(nuvoIpEqual(nullptr, "0.0.0.0"));
    EXPECT_TRUE(nuvoIpEqual("", nullptr));
    EXPECT_FALSE(nuvoIpEqual("127.0.0.1", nullptr));
    EXPECT_TRUE(NUVO_ClassIsHttp("http"));
    EXPECT_TRUE(NUVO_ClassIsHttp("app"));
    EXPECT_FALSE(NUVO_ClassIsHttp("ws"));
    EXPECT_FALSE(NUVO_ClassIsHttp(nullptr));
    EXPECT_FALSE(nuvoClassIsApp(p.server(0)));
    NUVO_HostInfo h{};
    // Local arrays give h writable strings it does not own. With a file set, a null language or
    // "c" counts as a script, "static" does not, and an empty file name never does.
    char file[] = "m.c", c[] = "c", other[] = "static", empty[] = "";
    h.DevFile = file;
    EXPECT_TRUE(nuvoHostHasScript(&h));
    h.DevLang = c;
    EXPECT_TRUE(nuvoHostHasScript(&h));
    h.DevLang = other;
    EXPECT_FALSE(nuvoHostHasScript(&h));
    h.DevLang = nullptr;
    h.DevFile = empty;
    EXPECT_FALSE(nuvoHostHasScript(&h));

    testing::internal::CaptureStdout();
    xvalue *emptyObject = tuzValueObject();
    // Expected to print nothing, which is why the captured text holds only the second call's line.
    nuvoConfigPrintCustom("custom:", emptyObject);
    nuvoConfigPrintCustom("root custom:", custom);
    // Only the object created here is released; custom belongs to p.
    tuzValueRelease(emptyObject);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[nuvo] root custom:{\"header_limit\":100,\"body_limit\":-1,\"path_limit\":\"9\","
              "\"big\":18446744073709551615}\n");
}
