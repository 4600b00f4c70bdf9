// The quippet-server program itself: its operator commands, and two serving processes on one database.
#include "ServerHarness.h"

#include <QProcess>

namespace quippet::test {
namespace {

class Program : public ::testing::Test {
protected:
    void SetUp() override { databaseUrl = testDatabaseUrl(dir); }
    void TearDown() override {
        for (QProcess* process : servers) {
            process->terminate();
            process->waitForFinished(5000);
            delete process;
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUIPPET_SERVER_DATABASE"), databaseUrl);
        env.insert(QStringLiteral("QUIPPET_SERVER_HASH_COST"), QStringLiteral("minimal"));
        for (const auto& [name, value] : extra)
            env.insert(name, value);
        return env;
    }

    struct Run {
        int code = -1;
        QByteArray out, err;
    };
    // Runs the program with the words of `command` as its arguments.
    Run run(const QString& command, const QByteArray& input = {}) {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(QUIPPET_SERVER_BINARY), command.split(QLatin1Char(' ')));
        process.write(input);
        process.closeWriteChannel();
        process.waitForFinished(30000);
        return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // Starts "serve" on a free loopback port; answers its address.
    QUrl serve() {
        auto* process = new QProcess;
        servers.append(process);
        process->setProcessEnvironment(environment());
        process->start(QStringLiteral(QUIPPET_SERVER_BINARY),
                       {QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        QByteArray out;
        waitUntil(
            [&] {
                out += process->readAllStandardOutput();
                return out.contains("serving on ") || process->state() == QProcess::NotRunning;
            },
            20000);
        startOutput += out;
        const QRegularExpression address(QStringLiteral("serving on (\\S+)"));
        return QUrl(address.match(QString::fromUtf8(out)).captured(1));
    }

    QTemporaryDir dir;
    QString databaseUrl;
    QList<QProcess*> servers;
    QList<std::pair<QString, QString>> extra; // more environment for the processes
    QByteArray startOutput;                   // what the serving processes printed while starting
};

TEST_F(Program, UserAddReadsThePasswordFromStandardInput) {
    const Run added = run(QStringLiteral("user add Ola@Example.com --seconds 120"), "long enough password\n");
    ASSERT_EQ(added.code, 0) << added.err.constData();
    const Run usage = run(QStringLiteral("usage ola@example.com"));
    EXPECT_TRUE(usage.out.contains("ola@example.com")) << usage.out.constData();
    EXPECT_TRUE(usage.out.contains("120"));
    EXPECT_FALSE(added.out.contains("long enough password"));
}

// Bad input: a non-zero exit and one plain line.
TEST_F(Program, BadCommandsExitNonZeroWithOneLine) {
    for (const char* command : {"frobnicate", "user add not-an-email", "user add a@b.c", "user allow a@b.c",
                                "user allow nobody@example.com --seconds 60", "user revoke nobody@example.com",
                                "docs add /nonexistent/file.md", "docs remove nothing.md", "usage nobody@example.com",
                                "serve --listen nonsense", "usage --database mysql://x"}) {
        const Run result = run(QString::fromLatin1(command), "short\n");
        EXPECT_NE(result.code, 0) << command;
        EXPECT_EQ(result.err.count('\n'), 1) << command << ": " << result.err.constData();
    }
}

// One server confirms the sign-in, the other hands out the token; sessions move between them likewise. Keys, passwords,
// tokens and device codes never reach the servers' output, failures included.
TEST_F(Program, TwoServersOnOneDatabaseActAsOneAndKeepSecretsOutOfTheOutput) {
    ASSERT_EQ(run(QStringLiteral("user add ania@example.com"), "pass-SECRET-1\n").code, 0);
    extra = {{QStringLiteral("QUIPPET_SERVER_GEMINI_KEY"), QStringLiteral("gemini-SECRET")},
             {QStringLiteral("QUIPPET_SERVER_ELEVENLABS_KEY"), QStringLiteral("sk_SECRET")},
             {QStringLiteral("QUIPPET_SERVER_GEMINI_URL"), QStringLiteral("http://127.0.0.1:1")},
             {QStringLiteral("QUIPPET_SERVER_ELEVENLABS_URL"), QStringLiteral("http://127.0.0.1:1")}};
    Client a(serve()), b(serve());
    ASSERT_TRUE(a.base.isValid() && b.base.isValid());
    const Device device = a.startDevice();
    EXPECT_EQ(b.post("api/auth/device/token", device.poll()).value("error"), QStringLiteral("authorization_pending"));
    const Reply done = b.confirm(b.url("device?code=" + device.userCode), kEmail, QStringLiteral("pass-SECRET-1"));
    ASSERT_EQ(done.status, 200) << done.body.constData();

    const QByteArray token = a.post("api/auth/device/token", device.poll()).value("access_token").toString().toLatin1();
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(b.post("api/auth/device/token", device.poll()).value("error"), QStringLiteral("invalid_grant"));
    const Reply session = b.post("api/session/start", {}, token);
    const QString id = session.value("session").toObject().value("id").toString();
    ASSERT_FALSE(id.isEmpty()) << session.body.constData();
    EXPECT_EQ(a.post("api/stt/token", {}, token).status, 502);
    EXPECT_EQ(b.post("api/llm", {{"model", "gemini-flash-latest"}}, token).status, 502);
    const QJsonObject used{{"sessionId", id}, {"secondsUsed", 0}};
    const Reply heartbeat = a.post("api/session/heartbeat", used, token);
    EXPECT_EQ(heartbeat.status, 200) << heartbeat.body.constData();
    EXPECT_EQ(b.post("api/session/end", used, token).status, 200);
    EXPECT_EQ(a.post("api/session/end", used, token).value("error"), QStringLiteral("no_open_session"));

    QByteArray output = startOutput;
    for (QProcess* server : servers) {
        server->terminate();
        server->waitForFinished(5000);
        output += server->readAll() + server->readAllStandardError();
    }
    const Run badDatabase = run(QStringLiteral("usage --database postgresql://quippet:db-SECRET@127.0.0.1:1/quippet"));
    EXPECT_NE(badDatabase.code, 0);
    EXPECT_FALSE((output + badDatabase.err + badDatabase.out).contains("SECRET")) << output.constData();
    for (const QByteArray& secret : {token, device.deviceCode.toLatin1()})
        EXPECT_FALSE(output.contains(secret));
}

} // namespace
} // namespace quippet::test
