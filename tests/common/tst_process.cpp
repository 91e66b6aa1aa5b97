// The process runner with real programs, and its failure texts; the waiting
// run() and the event-loop Child must give the same results.
#include "common/Process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo;

// Most cases run the same program twice, once through the blocking process::run and once through
// an event-loop process::Child, and both must report alike; m_dir holds the scripts, pid files and
// output files the cases create.
class TestProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void failureTexts_data();
    void failureTexts();
    void run_data();
    void run();
    void reported_data();
    void reported();
    void largeInputAndOutput();
    void outputFileIsTruncated();
    void outputToTheCallersDescriptor();
    void tooLongIsKilled();
    void growingOutputGoesOn_data();
    void growingOutputGoesOn();
    void boundedOutput_data();
    void boundedOutput();
    void defaultOutputBound_data();
    void defaultOutputBound();
    void errorHeadAndTail_data();
    void errorHeadAndTail();
    void noOtherDescriptorGoesAlong();
    void keptDescriptorGoesAlong();
    void timeOutEndsTheGroup_data();
    void timeOutEndsTheGroup();
    void environment_data();
    void environment();
    void pipe_data();
    void pipe();
    void pipeTimeOutEndsBothGroups_data();
    void pipeTimeOutEndsBothGroups();
    void pipeReaderBounded();
    void pipeStoppedSideIsWoken_data();
    void pipeStoppedSideIsWoken();
    void lines_data();
    void lines();
    void linesComeWhileRunning();
    void childStartFailsLater();
    void destroyedChildEndsTheGroup();

private:
    // Writes a `#!/bin/sh` script that only its owner can read, write and run, so it can be
    // started directly as the program; returns an empty path if the file cannot be opened.
    QString script(const QString& name, const QString& body);
    QTemporaryDir m_dir;
};

namespace {

// Returns empty bytes when the file cannot be opened, so a missing pid file turns into pid 0,
// which the checks and Reaper both treat as "no process".
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Running, not a zombie left for a parent (or init) to reap.
bool alive(qint64 pid)
{
    // The third space-separated field of /proc/<pid>/stat is the state letter; a process that is
    // gone has no file, which gives too few fields and so counts as not alive.
    const QList<QByteArray> stat = readAll(QString("/proc/%1/stat").arg(pid)).split(' ');
    return stat.size() > 2 && stat.at(2) != "Z";
}

// Ends a process that a failed test left running.
struct Reaper {
    // Zero or less means there is nothing to end; the process is killed only if it still runs when
    // the Reaper leaves scope, which also happens when a QTRY check returns early on failure.
    qint64 pid = 0;
    ~Reaper()
    {
        if (pid > 0 && alive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
};

// Selects which API runs the program: process::run waits, while Child reports through signals on
// an event loop.
enum class Form { Waiting, Child };

const char* formName(Form form)
{
    return form == Form::Waiting ? "run" : "Child";
}

// Runs a Child to its end on a local event loop; the lines it handed out go
// to `lines`.
process::Result runChild(const QString& program, const QStringList& args,
                         const process::Options& options, QList<QByteArray>* lines = nullptr)
{
    // The handlers are connected before start(), and `done` is checked after it, so a finished
    // signal that came before exec() could not leave the loop waiting forever.
    process::Child child;
    process::Result result;
    bool done = false;
    QEventLoop loop;
    // A null `lines` means the handed-out lines are dropped; the lambda captures the pointer
    // itself.
    QObject::connect(&child, &process::Child::lineRead, [lines](const QByteArray& line) {
        if (lines)
            lines->append(line);
    });
    QObject::connect(&child, &process::Child::finished, [&](const process::Result& r) {
        result = r;
        done = true;
        loop.quit();
    });
    child.start(program, args, options);
    if (!done)
        loop.exec();
    return result;
}

process::Result runIn(Form form, const QString& program, const QStringList& args,
                      const process::Options& options = process::Options())
{
    // Lets one test body drive either form with the same arguments and compare the results.
    return form == Form::Waiting ? process::run(program, args, options)
                                 : runChild(program, args, options);
}

// Builds the Result a started program would report, so the failure texts can be checked without
// running anything.
process::Result finished(int exitCode, const QByteArray& error, bool crashed = false)
{
    process::Result r;
    r.started = true;
    r.exitCode = exitCode;
    r.error = error;
    r.crashed = crashed;
    return r;
}

} // namespace

void TestProcess::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString TestProcess::script(const QString& name, const QString& body)
{
    const QString path = m_dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

void TestProcess::failureTexts_data()
{
    QTest::addColumn<process::Result>("result");
    QTest::addColumn<QString>("expected");

    // A default Result has `started` false, which alone gives "cannot start".
    process::Result notStarted;
    // Exit code 0 and some error text, but timed out: the time-out decides the text, and the error
    // text is not shown.
    process::Result timedOut = finished(0, "partial error");
    timedOut.timedOut = true;
    QTest::newRow("not started") << notStarted << "tool: cannot start";
    QTest::newRow("timed out") << timedOut << "tool: took too long";
    QTest::newRow("success") << finished(0, QByteArray()) << "";
    // Error text after exit code 0 is still success: success depends on how the program ended, not
    // on what it wrote to standard error.
    QTest::newRow("success with error text") << finished(0, "warning") << "";
    QTest::newRow("exit code") << finished(3, QByteArray()) << "tool failed: exit code 3";
    // Error text that is only whitespace counts as none, so the exit code is reported instead.
    QTest::newRow("blank error text") << finished(3, " \n\t") << "tool failed: exit code 3";
    QTest::newRow("trimmed error text") << finished(1, "\n  bad thing \n") << "tool failed: bad thing";
    // 10 'a', 400 'b' and a newline: trimming removes the newline, and only the last 400
    // characters are kept, so every 'a' drops out.
    QTest::newRow("last 400 characters")
        << finished(1, QByteArray(10, 'a') + QByteArray(400, 'b') + "\n")
        << "tool failed: " + QString(400, 'b');
    QTest::newRow("UTF-8 error text") << finished(1, "größe") << QString("tool failed: größe");
    // A crashed program shows its error text like any failure; with no text, its exit code is
    // shown instead.
    QTest::newRow("crashed with error text") << finished(9, "dying", true) << "tool failed: dying";
    QTest::newRow("crashed silently") << finished(9, QByteArray(), true) << "tool failed: exit code 9";
}

void TestProcess::failureTexts()
{
    QFETCH(process::Result, result);
    QFETCH(QString, expected);
    QCOMPARE(process::failure("tool", result), expected);
    // In every row, succeeded() must agree with failure() giving an empty text.
    QCOMPARE(result.succeeded(), expected.isEmpty());
}

void TestProcess::run_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QByteArray>("expectedOutput");

    // 600 'a' followed by 400 'b', 1000 characters in all; only the last 400 survive, so the
    // expected text is all 'b'.
    const QString tail400 = QString(600, 'a') + QString(400, 'b');
    QTest::newRow("success with input and output")
        << "sh" << QStringList{"-c", "tr a-z A-Z"} << QByteArray("hello\n") << ""
        << QByteArray("HELLO\n");
    QTest::newRow("exit code without error text")
        << "sh" << QStringList{"-c", "exit 3"} << QByteArray() << "sh failed: exit code 3"
        << QByteArray();
    QTest::newRow("error text is trimmed")
        << "sh" << QStringList{"-c", "printf '  \\n bad thing \\n\\n' >&2; exit 1"} << QByteArray()
        << "sh failed: bad thing" << QByteArray();
    QTest::newRow("last 400 characters of a long error")
        << "sh" << QStringList{"-c", QString("printf %1 >&2; exit 1").arg(tail400)} << QByteArray()
        << "sh failed: " + QString(400, 'b') << QByteArray();
    QTest::newRow("output kept on failure")
        << "sh" << QStringList{"-c", "echo partial; echo broken >&2; exit 2"} << QByteArray()
        << "sh failed: broken" << QByteArray("partial\n");
    QTest::newRow("killed by a signal")
        << "sh" << QStringList{"-c", "echo dying >&2; kill -KILL $$"} << QByteArray()
        << "sh failed: dying" << QByteArray();
    // 8 MiB of input to a program that exits without reading it: writing the input must neither
    // block nor turn the run into a failure.
    QTest::newRow("input left unread")
        << "sh" << QStringList{"-c", "exit 0"} << QByteArray(8 * 1024 * 1024, 'x') << "" << QByteArray();
    // cat ends only at the end of its input, so this row finishes only if standard input is closed
    // even when there is nothing to write.
    QTest::newRow("input closed when empty")
        << "cat" << QStringList{} << QByteArray() << "" << QByteArray();
    QTest::newRow("missing program")
        << "kvt-no-such-program" << QStringList{} << QByteArray()
        << "kvt-no-such-program: cannot start" << QByteArray();
    // The file exists but cannot be run, which is reported just like a missing program.
    QTest::newRow("not executable")
        << "/etc/hostname" << QStringList{} << QByteArray() << "/etc/hostname: cannot start"
        << QByteArray();
}

void TestProcess::run()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QFETCH(QByteArray, expectedOutput);

    process::Options options;
    options.input = input;
    for (const Form form : {Form::Waiting, Form::Child}) {
        const process::Result result = runIn(form, program, args, options);
        QVERIFY2(process::failure(program, result) == expected, formName(form));
        // A program that never started has no output to compare.
        if (!expected.endsWith(": cannot start"))
            QVERIFY2(result.output == expectedOutput, formName(form));
    }
}

// Every field of the result, as the program left it.
void TestProcess::reported_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("started");
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("error");

    QTest::newRow("both channels apart")
        << "sh" << QStringList{"-c", "echo out; echo err >&2"} << true << false << 0
        << QByteArray("out\n") << QByteArray("err\n");
    QTest::newRow("exit code")
        << "sh" << QStringList{"-c", "printf x; exit 42"} << true << false << 42 << QByteArray("x")
        << QByteArray();
    // When the program crashed, exitCode carries the number of the signal that ended it.
    QTest::newRow("crash")
        << "sh" << QStringList{"-c", "echo before; kill -TERM $$"} << true << true << int(SIGTERM)
        << QByteArray("before\n") << QByteArray();
    QTest::newRow("not started")
        << "kvt-no-such-program" << QStringList{} << false << false << 0 << QByteArray()
        << QByteArray();
}

void TestProcess::reported()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(bool, started);
    QFETCH(bool, crashed);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, error);

    for (const Form form : {Form::Waiting, Form::Child}) {
        qInfo("%s", formName(form));
        const process::Result result = runIn(form, program, args);
        QCOMPARE(result.started, started);
        QCOMPARE(result.timedOut, false);
        QCOMPARE(result.crashed, crashed);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.output, output);
        QCOMPARE(result.error, error);
    }
}

// More than any pipe holds, in and out at once: the runner must not stall.
void TestProcess::largeInputAndOutput()
{
    QByteArray input;
    // Grows line by line until the input reaches at least 8 MiB, far more than a pipe buffers in
    // either direction.
    for (int i = 0; input.size() < 8 * 1024 * 1024; ++i)
        input += "line " + QByteArray::number(i) + "\n";
    process::Options options;
    options.input = input;
    for (const Form form : {Form::Waiting, Form::Child}) {
        qInfo("%s", formName(form));
        // cat echoes its input as it reads it, so input must be written while output is being
        // read; a runner that did one after the other would stall once both pipes are full.
        const process::Result result = runIn(form, "cat", {}, options);
        QVERIFY(result.succeeded());
        QCOMPARE(result.output.size(), input.size());
        QVERIFY(result.output == input);
    }
}

void TestProcess::outputFileIsTruncated()
{
    // 1000 bytes written beforehand: if the file were not truncated, the 'x' bytes would remain
    // after the child's line.
    const QString path = m_dir.filePath("out.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'x'));
    f.close();

    process::Options options;
    options.outputFile = path;
    // Standard output goes to the file, so result.output stays empty, while standard error is
    // still captured.
    const process::Result result = process::run("sh", {"-c", "echo to-file; echo err >&2"}, options);
    QCOMPARE(process::failure("sh", result), QString());
    QCOMPARE(result.output, QByteArray());
    QCOMPARE(result.error, QByteArray("err\n"));
    QCOMPARE(readAll(path), QByteArray("to-file\n"));
}

// The caller's own file, made with its mode: what the child writes lands in
// it, the mode stays, and the descriptor stays open for the caller. The
// child itself writes into a pipe and never holds the file.
void TestProcess::outputToTheCallersDescriptor()
{
    const QByteArray path = QFile::encodeName(m_dir.filePath("own.out"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    process::Options options;
    options.outputFd = fd;
    // readlink shows what the child's fd 1 is; cut keeps the part before ':', so "pipe" in the
    // file proves the child wrote into a pipe and not into the caller's file.
    const process::Result result =
        process::run("sh", {"-c", "echo to-fd; readlink /proc/$$/fd/1 | cut -d: -f1; echo err >&2"}, options);
    QCOMPARE(process::failure("sh", result), QString());
    QCOMPARE(result.output, QByteArray());
    QCOMPARE(result.error, QByteArray("err\n"));
    // A write after the run still works and lands after the child's data, so the descriptor is
    // still open and its offset moved past what was copied.
    QCOMPARE(::write(fd, "after\n", 6), ssize_t(6));
    struct stat st {};
    QCOMPARE(::fstat(fd, &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(::close(fd), 0);
    QCOMPARE(readAll(QFile::decodeName(path)), QByteArray("to-fd\npipe\nafter\n"));
}

// Past a bound the run ends at once with everything the child started, and
// no more than the bound is kept or copied; up to it, all of it is.
void TestProcess::boundedOutput_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<qint64>("maxOutput");
    QTest::addColumn<qint64>("maxError");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<bool>("toFd");
    QTest::addColumn<bool>("overflowed");
    QTest::addColumn<qint64>("kept");

    // Over the bound, then waiting: only the bound ends it in time.
    const QString over = "sleep 300 >/dev/null 2>&1 & echo $! > %1; head -c 3000000 /dev/zero%2; wait";
    // Writes exactly 1 000 000 bytes, equal to the bound in the rows that use it, so all of it
    // must be kept.
    const QString upTo = "echo $$ > %1; head -c 1000000 /dev/zero%2";
    QTest::newRow("output over") << over.arg("%1", "") << 1000000LL << -1LL << false << false << true << 0LL;
    QTest::newRow("error over") << over.arg("%1", " >&2") << -1LL << 1000000LL << false << false << true << 0LL;
    QTest::newRow("merged error over") << over.arg("%1", " >&2") << 1000000LL << 1000000LL << true << false << true
                                       << 0LL;
    QTest::newRow("copied output over") << over.arg("%1", "") << 1000000LL << -1LL << false << true << true << 0LL;
    // Standard error's tiny bound of 10 does not matter, because nothing is written there.
    QTest::newRow("output up to") << upTo.arg("%1", "") << 1000000LL << 10LL << false << false << false << 1000000LL;
    QTest::newRow("error up to") << upTo.arg("%1", " >&2") << 10LL << 1000000LL << false << false << false << 1000000LL;
    QTest::newRow("copied output up to") << upTo.arg("%1", "") << 1000000LL << 10LL << false << true << false
                                         << 1000000LL;
}

void TestProcess::boundedOutput()
{
    QFETCH(QString, body);
    QFETCH(qint64, maxOutput);
    QFETCH(qint64, maxError);
    QFETCH(bool, merge);
    QFETCH(bool, toFd);
    QFETCH(bool, overflowed);
    QFETCH(qint64, kept);

    const QString pidFile = m_dir.filePath("bounded.pid");
    QFile::remove(pidFile);
    const QByteArray copy = QFile::encodeName(m_dir.filePath("bounded.out"));
    QFile::remove(QFile::decodeName(copy));
    // Only the "copied" rows pass a descriptor; -1 leaves the output in result.output.
    const int fd = toFd ? ::open(copy.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    QVERIFY(!toFd || fd >= 0);
    process::Options options;
    options.maxOutput = maxOutput;
    options.maxError = maxError;
    options.mergeError = merge;
    options.outputFd = fd;
    // A 20 s limit, while the run must end within 10 s below, so only the output bound can have
    // ended the overflowing rows.
    options.finishMs = 20000;
    QElapsedTimer timer;
    timer.start();
    const process::Result result = process::run("sh", {"-c", body.arg(pidFile)}, options);
    if (fd >= 0)
        ::close(fd);
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(result.overflowed, overflowed);
    QVERIFY(!result.timedOut);
    QCOMPARE(process::failure("sh", result), overflowed ? QString("sh: wrote too much") : QString());
    const qint64 stored = toFd ? readAll(QFile::decodeName(copy)).size() : result.output.size();
    // The bound that applies is the one on the stream written to: standard output when merged or
    // bounded. For example, "error over" has maxOutput -1 and no merge, so the bound is maxError =
    // 1000000.
    const qint64 bound = merge || maxOutput >= 0 ? maxOutput : maxError;
    QVERIFY(stored <= bound && result.error.size() <= qMax(maxError, 0LL));
    if (!overflowed)
        QCOMPARE(qMax(stored, qint64(result.error.size())), kept);
    if (overflowed) {
        // The background sleep wrote its pid; it must die with the child's group, and Reaper ends
        // it if the check fails.
        Reaper sleeper{readAll(pidFile).trimmed().toLongLong()};
        QVERIFY(sleeper.pid > 0);
        QTRY_VERIFY2_WITH_TIMEOUT(!alive(sleeper.pid), "the child's group outlived the bound", 5000);
    }
}

// Without a bound of the caller's, standard output is taken up to the
// runner's own, by run() and by a pipe's reader alike; a caller that keeps a
// whole file in memory on purpose lifts it.
void TestProcess::defaultOutputBound_data()
{
    QTest::addColumn<bool>("piped");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("unbounded");
    QTest::addColumn<bool>("overflowed");

    for (const bool piped : {false, true}) {
        const char* form = piped ? "pipe" : "run";
        // Exactly kMaxOutput bytes fit; one byte more overflows, unless the caller sets kNoBound.
        QTest::addRow("%s, up to the bound", form) << piped << process::kMaxOutput << false << false;
        QTest::addRow("%s, past the bound", form) << piped << process::kMaxOutput + 1 << false << true;
        QTest::addRow("%s, past it, lifted", form) << piped << process::kMaxOutput + 1 << true << false;
    }
}

void TestProcess::defaultOutputBound()
{
    QFETCH(bool, piped);
    QFETCH(qint64, bytes);
    QFETCH(bool, unbounded);
    QFETCH(bool, overflowed);

    const QStringList zeros{"-c", QString::number(bytes), "/dev/zero"};
    process::Result result;
    if (piped) {
        process::Stage reader{"cat", {}};
        if (unbounded)
            reader.maxOutput = process::kNoBound;
        // The writer is not bounded here; the default bound applies to the reader's output, which
        // is the result checked.
        result = process::pipe({"head", zeros}, reader).reader;
    } else {
        process::Options options;
        if (unbounded)
            options.maxOutput = process::kNoBound;
        result = process::run("head", zeros, options);
    }
    QCOMPARE(result.overflowed, overflowed);
    QCOMPARE(result.succeeded(), !overflowed);
    if (overflowed)
        QVERIFY(result.output.size() <= process::kMaxOutput);
    else
        QCOMPARE(qint64(result.output.size()), bytes);
}

// Standard error without a bound: however much a program writes there, it
// runs to its end, and its first and last kKeptError bytes are kept with a
// note of what was left out between them; on either side of a pipe too.
void TestProcess::errorHeadAndTail_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<qint64>("bytes");

    // Up to twice kKeptError bytes are kept whole; beyond that, only the first and last kKeptError
    // bytes remain.
    const qint64 whole = 2 * process::kKeptError;
    for (const char* form : {"run", "pipe's reader", "pipe's writer"}) {
        QTest::addRow("%s, a few lines", form) << form << qint64(1000);
        QTest::addRow("%s, all that is kept", form) << form << whole;
        QTest::addRow("%s, a byte more", form) << form << whole + 1;
        QTest::addRow("%s, 15 MB", form) << form << qint64(15000000);
    }
}

void TestProcess::errorHeadAndTail()
{
    QFETCH(QString, form);
    QFETCH(qint64, bytes);

    // The start of what seq prints, as the program writes it.
    QByteArray written;
    // Builds "1\n2\n3\n..." up to `bytes` bytes, the same prefix the shell command below writes to
    // standard error.
    for (int i = 1; written.size() < bytes; ++i)
        written += QByteArray::number(i) + '\n';
    written.truncate(bytes);
    // seq 1 3000000 prints about 22.9 million bytes, more than the largest row's 15 000 000, so
    // head always has enough.
    const QString write = QString("seq 1 3000000 | head -c %1 >&2").arg(bytes);
    const qint64 dropped = bytes - 2 * process::kKeptError;
    // For example, with bytes = 2 * kKeptError + 1, dropped is 1, and the expected text is the
    // first kKeptError bytes, "\n[1 bytes left out]\n", then the last kKeptError bytes.
    const QByteArray kept = dropped <= 0 ? written
                                         : written.left(process::kKeptError) + "\n["
                                               + QByteArray::number(dropped) + " bytes left out]\n"
                                               + written.right(process::kKeptError);

    process::Result result;
    if (form == "run")
        result = process::run("sh", {"-c", write});
    else if (form == "pipe's reader")
        result = process::pipe({"true", {}}, {"sh", {"-c", "cat; " + write}}).reader;
    else
        result = process::pipe({"sh", {"-c", write}}, {"cat", {}}).writer;
    // A lot of error text does not make a run that exited with 0 fail.
    QCOMPARE(process::failure("sh", result), QString());
    QCOMPARE(result.error.size(), kept.size());
    QCOMPARE(result.error, kept);
}

void TestProcess::tooLongIsKilled()
{
    const QString pidFile = m_dir.filePath("slow.pid");
    // The script writes its pid and then execs sleep, so that pid stays the one process to watch.
    const QString slow = script("slow.sh", QString("echo $$ > %1\nexec sleep 30").arg(pidFile));
    for (const Form form : {Form::Waiting, Form::Child}) {
        qInfo("%s", formName(form));
        // Removed before each form, so a pid left from the first run is never read again.
        QFile::remove(pidFile);
        QElapsedTimer timer;
        timer.start();
        process::Options options;
        options.finishMs = 500;
        const process::Result result = runIn(form, slow, {}, options);
        QCOMPARE(process::failure(slow, result), slow + ": took too long");
        QVERIFY(result.timedOut);
        QVERIFY(timer.elapsed() < 10000);
        const QList<QByteArray> pid = readAll(pidFile).trimmed().split('\n');
        // A single line shows the script ran once and the same pid became sleep.
        QCOMPARE(pid.size(), 1);
        QTRY_VERIFY2_WITH_TIMEOUT(!alive(pid.first().toLongLong()), "the slow program still runs", 5000);
    }
}

// With stallMs, a child past its limit goes on while its output grows,
// wherever the output goes, and is ended once it stops growing; one that
// never writes is ended once the stall bound passed since its start.
void TestProcess::growingOutputGoesOn_data()
{
    QTest::addColumn<QString>("sink");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<bool>("timedOut");
    // A line every 50 ms for 1.5 s, far more often than the stall bound.
    const QString growing = "i=0; while [ $i -lt 30 ]; do echo line $i; i=$((i+1)); sleep 0.05; done";
    // One line, then silence: with a 500 ms stall bound, the child is ended soon after its output
    // stops growing.
    const QString stops = "echo one line; exec sleep 30";
    // No output at all: with a 1000 ms stall bound, the child is ended once that much time has
    // passed since its start, even though the limit is 300 ms.
    const QString silent = "exec sleep 30";
    for (const char* sink : {"output", "file", "fd"}) {
        QTest::addRow("%s, keeps writing", sink) << sink << growing << 5000 << false;
        QTest::addRow("%s, stops writing", sink) << sink << stops << 500 << true;
        QTest::addRow("%s, never writes", sink) << sink << silent << 1000 << true;
    }
}

void TestProcess::growingOutputGoesOn()
{
    QFETCH(QString, sink);
    QFETCH(QString, body);
    QFETCH(int, stallMs);
    QFETCH(bool, timedOut);
    constexpr int kLimitMs = 300;
    const QString file = m_dir.filePath("growing.out");
    QFile::remove(file);
    process::Options options;
    options.finishMs = kLimitMs;
    options.stallMs = stallMs;
    // Selects where standard output goes: into the result, into a file named in the options, or
    // into the caller's descriptor.
    int fd = -1;
    if (sink == "file")
        options.outputFile = file;
    if (sink == "fd") {
        fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        options.outputFd = fd;
    }
    QElapsedTimer clock;
    clock.start();
    const process::Result result = process::run("sh", {"-c", body}, options);
    const qint64 ms = clock.elapsed();
    if (fd >= 0)
        ::close(fd);
    qInfo("%lld ms", ms);
    QCOMPARE(result.timedOut, timedOut);
    // Never before the limit, nor before the stall bound from the start;
    // a child that stalled not long after.
    QVERIFY2(ms >= std::max(kLimitMs, timedOut ? stallMs : 0), qPrintable(QString::number(ms)));
    if (timedOut) {
        QVERIFY2(ms < 10000, qPrintable(QString::number(ms)));
        return;
    }
    QCOMPARE(process::failure("sh", result), QString());
    const QByteArray written = sink == "output" ? result.output : readAll(file);
    // The last of the 30 lines shows the child was allowed to run to its end.
    QVERIFY2(written.endsWith("line 29\n"), written.constData());
}

// A descriptor of this process that was opened without close-on-exec stays
// here: the child (maybe another user's process) has its standard streams only.
void TestProcess::noOtherDescriptorGoesAlong()
{
    // Opened without O_CLOEXEC, above the standard streams, so only the runner can keep it from
    // the child.
    const int fd = ::open(QFile::encodeName(m_dir.filePath("kept.txt")).constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(fd > STDERR_FILENO);
    // The shell looks in its own /proc entry for that descriptor number.
    const QString look = QString("if [ -e /proc/$$/fd/%1 ]; then echo held; else echo free; fi").arg(fd);
    for (const Form form : {Form::Waiting, Form::Child}) {
        const process::Result result = runIn(form, "sh", {"-c", look});
        QVERIFY2(result.output == "free\n", formName(form));
    }
    // Both sides of a pipe check too; the reader's cat passes on the writer's "free" line before
    // adding its own.
    const process::Piped piped = process::pipe({"sh", {"-c", look}}, {"sh", {"-c", "cat; " + look}});
    ::close(fd);
    QCOMPARE(piped.reader.output, QByteArray("free\nfree\n"));
}

// The descriptor named to keep reaches the child and what that starts in
// turn (as runuser starts its command), which runs the program by it; the
// others still stay here.
void TestProcess::keptDescriptorGoesAlong()
{
    // An O_PATH descriptor of the echo binary, which the child can run through /proc/self/fd only
    // if it has the descriptor.
    const int program =
        ::open(QFile::encodeName(QStandardPaths::findExecutable("echo")).constData(), O_PATH | O_CLOEXEC);
    const int other = ::open(QFile::encodeName(m_dir.filePath("other.txt")).constData(), O_WRONLY | O_CREAT, 0600);
    QVERIFY(program > STDERR_FILENO && other > STDERR_FILENO);
    // The first %1 is filled with `other`, which must still be missing in the child; %2 is filled
    // with `program`, which is run through its descriptor.
    const QString look = QString("if [ -e /proc/$$/fd/%1 ]; then echo held; else echo free; fi; "
                                 "exec /proc/self/fd/%2 ran by it")
                             .arg(other)
                             .arg(program);
    process::Options options;
    options.keepFd = program;
    for (const Form form : {Form::Waiting, Form::Child}) {
        const process::Result kept = runIn(form, "sh", {"-c", look}, options);
        QVERIFY2(kept.succeeded() && kept.output == "free\nran by it\n", formName(form));
        const process::Result closed = runIn(form, "sh", {"-c", look});
        // Without keepFd, the descriptor is missing in the child, so the exec fails after "free"
        // is printed and the run is not a success.
        QVERIFY2(!closed.succeeded() && closed.output == "free\n", formName(form));
    }
    ::close(program);
    ::close(other);
}

// What the child started ends with it; runuser's child is the case that
// matters, since killing runuser alone leaves the command running.
void TestProcess::timeOutEndsTheGroup_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    // Prints the background sleep's pid and then waits for it, so the shell outlives the 1 s
    // limit.
    const QString body = "sleep 300 & echo $!; wait";
    QTest::newRow("child of sh") << "sh" << QStringList{"-c", body};
    QTest::newRow("child of runuser")
        << "runuser" << QStringList{"-u", "nobody", "--", "sh", "-c", body};
}

void TestProcess::timeOutEndsTheGroup()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    if (program == "runuser" && ::geteuid() != 0)
        QSKIP("needs root for runuser");

    process::Options options;
    options.finishMs = 1000;
    for (const Form form : {Form::Waiting, Form::Child}) {
        qInfo("%s", formName(form));
        const process::Result result = runIn(form, program, args, options);
        // The output holds the grandchild's pid; Reaper ends it if the checks below fail.
        Reaper sleeper{result.output.trimmed().toLongLong()};
        QCOMPARE(process::failure(program, result), program + ": took too long");
        QVERIFY2(sleeper.pid > 0, result.output.constData());
        QTRY_VERIFY2_WITH_TIMEOUT(!alive(sleeper.pid), "the grandchild outlived the time-out", 5000);
    }
}

void TestProcess::environment_data()
{
    QTest::addColumn<bool>("cLocale");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("unset");
    QTest::addColumn<QByteArray>("expected");

    // Each expected value is LC_ALL|KVT_EXTRA|KVT_PARENT, as the printf below writes them; the
    // test itself sets LC_ALL to de_DE.UTF-8 and KVT_PARENT to "inherited".
    QTest::newRow("inherited only")
        << false << QStringList() << QStringList() << QByteArray("de_DE.UTF-8||inherited");
    QTest::newRow("C locale") << true << QStringList() << QStringList() << QByteArray("C||inherited");
    // An entry is split at its first '=', so "a=b" is the value, and an extra entry replaces an
    // inherited one.
    QTest::newRow("extra entries")
        << false << QStringList{"KVT_EXTRA=a=b", "KVT_PARENT=replaced"} << QStringList()
        << QByteArray("de_DE.UTF-8|a=b|replaced");
    // cLocale wins over an LC_ALL given among the extra entries, while the other extra entries
    // still apply.
    QTest::newRow("C locale over an extra entry")
        << true << QStringList{"LC_ALL=fr_FR.UTF-8", "KVT_EXTRA=x"} << QStringList()
        << QByteArray("C|x|inherited");
    QTest::newRow("inherited entry left out")
        << false << QStringList() << QStringList{"KVT_PARENT"} << QByteArray("de_DE.UTF-8||");
    // Names to unset drop inherited entries, but an extra entry of the same name is still given;
    // LC_ALL, unset and not given again, comes out empty.
    QTest::newRow("left out, then given anew")
        << false << QStringList{"KVT_PARENT=again"} << QStringList{"KVT_PARENT", "LC_ALL"}
        << QByteArray("||again");
}

void TestProcess::environment()
{
    QFETCH(bool, cLocale);
    QFETCH(QStringList, extra);
    QFETCH(QStringList, unset);
    QFETCH(QByteArray, expected);

    // The test's own LC_ALL is saved and restored, or removed again, before any check can return
    // early.
    const QByteArray oldLocale = qgetenv("LC_ALL");
    const bool hadLocale = qEnvironmentVariableIsSet("LC_ALL");
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("KVT_PARENT", "inherited");
    process::Options options;
    options.cLocale = cLocale;
    options.environment = extra;
    options.unset = unset;
    const QStringList args{"-c", "printf '%s|%s|%s' \"$LC_ALL\" \"$KVT_EXTRA\" \"$KVT_PARENT\""};
    const process::Result waited = process::run("sh", args, options);
    const process::Result child = runChild("sh", args, options);
    if (hadLocale)
        qputenv("LC_ALL", oldLocale);
    else
        qunsetenv("LC_ALL");
    qunsetenv("KVT_PARENT");
    QCOMPARE(process::failure("sh", waited), QString());
    QCOMPARE(waited.output, expected);
    QCOMPARE(process::failure("sh", child), QString());
    QCOMPARE(child.output, expected);
}

// How output turns into lines, with error output apart or merged.
void TestProcess::lines_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("error");

    using Lines = QList<QByteArray>;
    QTest::newRow("complete lines") << "printf 'a\\nb\\n'" << false << Lines{"a", "b"} << QByteArray();
    QTest::newRow("last line without line feed")
        << "printf 'a\\nlast'" << false << Lines{"a", "last"} << QByteArray();
    QTest::newRow("empty lines kept") << "printf '\\n\\nx\\n'" << false << Lines{"", "", "x"}
                                      << QByteArray();
    // Lines are split at '\n' only, so a carriage return stays part of the line.
    QTest::newRow("carriage returns kept")
        << "printf 'a\\r\\n'" << false << Lines{"a\r"} << QByteArray();
    QTest::newRow("no output") << "true" << false << Lines{} << QByteArray();
    // The line arrives in two reads 0.2 s apart and must be joined into one line.
    QTest::newRow("a line in pieces")
        << "printf 'par'; sleep 0.2; printf 'ts\\nnext'" << false << Lines{"parts", "next"}
        << QByteArray();
    QTest::newRow("error output apart")
        << "echo out; echo err >&2" << false << Lines{"out"} << QByteArray("err\n");
    // The sleeps keep the writes apart in time, so merged output must keep the order in which they
    // were written.
    QTest::newRow("error output merged in order")
        << "echo one; sleep 0.1; echo two >&2; sleep 0.1; echo three" << true
        << Lines{"one", "two", "three"} << QByteArray();
}

void TestProcess::lines()
{
    QFETCH(QString, body);
    QFETCH(bool, merge);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, error);

    process::Options options;
    options.mergeError = merge;
    QList<QByteArray> got;
    const process::Result result = runChild("sh", {"-c", body}, options, &got);
    QCOMPARE(process::failure("sh", result), QString());
    QCOMPARE(got, lines);
    QCOMPARE(result.error, error);
    // The whole output is kept as well, and run() merges the same way.
    const process::Result waited = process::run("sh", {"-c", body}, options);
    // Besides the lines, the whole output is kept, and it must equal what run() gives with the
    // same merge setting.
    QCOMPARE(result.output, waited.output);
    QCOMPARE(waited.error, error);
}

// A line is handed out while the program still runs: this one goes on only
// once the test has seen its first line.
void TestProcess::linesComeWhileRunning()
{
    // The script waits until this file exists, and only the handler for "first" creates it; if
    // lines were handed out only at the end, the script would hang until the 20 s limit.
    const QString gate = m_dir.filePath("gate");
    QFile::remove(gate);
    process::Options options;
    options.finishMs = 20000;
    process::Child child;
    QList<QByteArray> got;
    QObject::connect(&child, &process::Child::lineRead, [&](const QByteArray& line) {
        got.append(line);
        if (line == "first")
            QFile(gate).open(QIODevice::WriteOnly);
    });
    bool done = false;
    process::Result result;
    QObject::connect(&child, &process::Child::finished, [&](const process::Result& r) {
        result = r;
        done = true;
    });
    child.start("sh", {"-c", QString("echo first; while [ ! -e %1 ]; do sleep 0.05; done; echo second")
                                 .arg(gate)},
                options);
    QTRY_VERIFY_WITH_TIMEOUT(done, 25000);
    QCOMPARE(process::failure("sh", result), QString());
    QCOMPARE(got, (QList<QByteArray>{"first", "second"}));
}

// A program that cannot start is reported from the event loop, never from
// inside start(), so a caller may start the next one from its slot.
void TestProcess::childStartFailsLater()
{
    process::Child child;
    int ends = 0;
    process::Result result;
    QObject::connect(&child, &process::Child::finished, [&](const process::Result& r) {
        result = r;
        ++ends;
    });
    child.start("kvt-no-such-program", {});
    // Nothing is reported from inside start(), even though the program cannot start.
    QCOMPARE(ends, 0);
    QTRY_COMPARE(ends, 1);
    QCOMPARE(process::failure("kvt-no-such-program", result), "kvt-no-such-program: cannot start");
    // Waits a little longer to make sure finished is sent only once.
    QTest::qWait(100);
    QCOMPARE(ends, 1);
}

// A Child destroyed while its program runs takes the program's group along.
void TestProcess::destroyedChildEndsTheGroup()
{
    QList<QByteArray> got;
    // Made on the heap so it can be destroyed while its program still runs.
    auto* child = new process::Child;
    QObject::connect(child, &process::Child::lineRead, [&](const QByteArray& line) { got.append(line); });
    child->start("sh", {"-c", "sleep 300 & echo $!; wait"});
    // The first line is the background sleep's pid, which also shows the program is running.
    QTRY_COMPARE(got.size(), 1);
    Reaper sleeper{got.first().toLongLong()};
    QVERIFY(sleeper.pid > 0);
    delete child;
    QTRY_VERIFY2_WITH_TIMEOUT(!alive(sleeper.pid), "the grandchild outlived its Child", 5000);
}

// Two programs joined by a pipe: what each side reported, and that neither
// is left waiting for the other.
void TestProcess::pipe_data()
{
    QTest::addColumn<QStringList>("writer");
    QTest::addColumn<QStringList>("reader");
    // The end of the writer's failure text, or what became of it.
    QTest::addColumn<QString>("writerFailure");
    QTest::addColumn<QString>("readerFailure");
    QTest::addColumn<QByteArray>("output");

    // An 8 MiB file (8388608 bytes), far more than one pipe buffer holds, so the writer blocks
    // until the reader drains it.
    const QString big = m_dir.filePath("big.bin");
    QFile f(big);
    if (f.open(QIODevice::WriteOnly))
        f.write(QByteArray(8 * 1024 * 1024, 'x'));
    f.close();

    QTest::newRow("more than a pipe holds")
        << QStringList{"cat", big} << QStringList{"wc", "-c"} << "" << "" << QByteArray("8388608\n");
    // cat fails on the missing file and its text ends in the system's message; the reader still
    // sees empty input and counts 0.
    QTest::newRow("writer cannot read")
        << QStringList{"cat", m_dir.filePath("missing")} << QStringList{"wc", "-c"}
        << m_dir.filePath("missing") + ": No such file or directory" << ""
        << QByteArray("0\n");
    // The reader reads only 10 bytes and exits 3, so the writer's next write hits a closed pipe.
    QTest::newRow("reader stops early")
        << QStringList{"cat", big}
        << QStringList{"sh", "-c", "head -c 10 >/dev/null; echo bad input >&2; exit 3"}
        << "broken pipe" << "sh failed: bad input" << QByteArray();
    // With no reader, the writer is still started and must end crashed, not keep waiting on a full
    // pipe.
    QTest::newRow("reader missing")
        << QStringList{"cat", big} << QStringList{"kvt-no-such-program"} << "killed"
        << "kvt-no-such-program: cannot start" << QByteArray();
    // When the writer cannot start, the reader is reported as not started as well.
    QTest::newRow("writer missing")
        << QStringList{"kvt-no-such-program"} << QStringList{"wc", "-c"}
        << "kvt-no-such-program: cannot start" << "wc: cannot start" << QByteArray();
}

void TestProcess::pipe()
{
    QFETCH(QStringList, writer);
    QFETCH(QStringList, reader);
    QFETCH(QString, writerFailure);
    QFETCH(QString, readerFailure);
    QFETCH(QByteArray, output);

    QElapsedTimer timer;
    timer.start();
    // A stage's third field is its time limit, as the 1000 ms in pipeTimeOutEndsBothGroups shows;
    // 20 s here is well above the 15 s check below.
    const process::Piped piped = process::pipe({writer.first(), writer.mid(1), 20000},
                                               {reader.first(), reader.mid(1), 20000});
    QVERIFY2(timer.elapsed() < 15000, "one side waited for the other");
    QVERIFY(!piped.writer.timedOut);
    QVERIFY(!piped.reader.timedOut);
    QCOMPARE(process::failure(reader.first(), piped.reader), readerFailure);
    if (writerFailure == "broken pipe")
        // Killed by SIGPIPE, or told so when the signal is ignored.
        QVERIFY2(piped.writer.crashed || piped.writer.error.contains("Broken pipe"),
                 piped.writer.error.constData());
    else if (writerFailure == "killed")
        QVERIFY(piped.writer.started && piped.writer.crashed);
    else if (writerFailure.isEmpty())
        QCOMPARE(process::failure(writer.first(), piped.writer), QString());
    else
        QVERIFY2(process::failure(writer.first(), piped.writer).endsWith(writerFailure),
                 qPrintable(process::failure(writer.first(), piped.writer)));
    QCOMPARE(piped.reader.output, output);
}

// A side that passes its limit ends both sides with everything they started.
void TestProcess::pipeTimeOutEndsBothGroups_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<bool>("readerLate");

    // Each names its background sleep on standard error.
    const QString hangs = "sleep 300 >/dev/null & echo $! >&2; wait";
    const QString ends = "sleep 300 >/dev/null & echo $! >&2; exit 0";
    QTest::newRow("reader too long") << ends << hangs << true;
    QTest::newRow("writer too long") << hangs << ends << false;
}

void TestProcess::pipeTimeOutEndsBothGroups()
{
    QFETCH(QString, writer);
    QFETCH(QString, reader);
    QFETCH(bool, readerLate);

    const process::Piped piped =
        process::pipe({"sh", {"-c", writer}, 1000}, {"sh", {"-c", reader}, 1000});
    // Each side wrote its sleep's pid to standard error; both sleeps must end, including the one
    // on the side that was not too late.
    Reaper writerSleep{piped.writer.error.trimmed().toLongLong()};
    Reaper readerSleep{piped.reader.error.trimmed().toLongLong()};
    QCOMPARE(piped.reader.timedOut, readerLate);
    QCOMPARE(piped.writer.timedOut, !readerLate);
    QVERIFY2(writerSleep.pid > 0 && readerSleep.pid > 0, piped.writer.error + piped.reader.error);
    QTRY_VERIFY2_WITH_TIMEOUT(!alive(writerSleep.pid), "the writer's child outlived the time-out", 5000);
    QTRY_VERIFY2_WITH_TIMEOUT(!alive(readerSleep.pid), "the reader's child outlived the time-out", 5000);
}

// A reader past its bound ends both sides at once, with everything they started.
void TestProcess::pipeReaderBounded()
{
    // The writer never ends and the reader copies everything on, so only the reader's 1000000-byte
    // output bound can stop the pipe.
    const QString writer = "sleep 300 >/dev/null 2>&1 & echo $! >&2; exec cat /dev/zero";
    const QString reader = "sleep 300 >/dev/null 2>&1 & echo $! >&2; exec cat";
    QElapsedTimer timer;
    timer.start();
    const process::Piped piped =
        process::pipe({"sh", {"-c", writer}, 20000}, {"sh", {"-c", reader}, 20000, 1000000, 64});
    Reaper writerSleep{piped.writer.error.trimmed().toLongLong()};
    Reaper readerSleep{piped.reader.error.trimmed().toLongLong()};
    // 10 s is far below both 20 s limits, so the bound, not a time-out, ended the pipe.
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(piped.reader.overflowed);
    QVERIFY(!piped.reader.timedOut && !piped.writer.timedOut);
    QCOMPARE(process::failure("sh", piped.reader), QString("sh: wrote too much"));
    QVERIFY(piped.reader.output.size() <= 1000000);
    QVERIFY2(writerSleep.pid > 0 && readerSleep.pid > 0, piped.writer.error + piped.reader.error);
    QTRY_VERIFY2_WITH_TIMEOUT(!alive(writerSleep.pid), "the writer's child outlived the bound", 5000);
    QTRY_VERIFY2_WITH_TIMEOUT(!alive(readerSleep.pid), "the reader's child outlived the bound", 5000);
}

// A side run as another user stops itself once, and runuser with it, which
// only root may continue: the side that asks to be woken goes on within a
// wake-up or two, and the pipe ends whole long before its limit.
void TestProcess::pipeStoppedSideIsWoken_data()
{
    QTest::addColumn<bool>("readerStops");
    QTest::newRow("reader") << true;
    QTest::newRow("writer") << false;
}

void TestProcess::pipeStoppedSideIsWoken()
{
    QFETCH(bool, readerStops);
    if (::geteuid() != 0)
        QSKIP("needs root for runuser");
    const QStringList asNobody{"-u", "nobody", "--", "sh", "-c"};
    // Both stages have 20 s limits; the stage chosen below is rerun through runuser as nobody, and
    // its inner shell stops itself once with SIGSTOP.
    process::Stage writer{"sh", {"-c", "echo woken"}, 20000};
    process::Stage reader{"cat", {}, 20000};
    process::Stage& stopped = readerStops ? reader : writer;
    stopped.program = "runuser";
    stopped.arguments = asNobody + QStringList{readerStops ? "kill -STOP $$; cat" : "kill -STOP $$; echo woken"};
    // Set only on the side that stops itself, so the pipe must wake exactly that side to finish in
    // time.
    stopped.wakeStopped = true;

    QElapsedTimer timer;
    timer.start();
    const process::Piped piped = process::pipe(writer, reader);
    const qint64 ms = timer.elapsed();
    qInfo("a pipe with a side stopped once: %lld ms", ms);
    QVERIFY2(!piped.reader.timedOut && !piped.writer.timedOut, "the stopped side was never woken");
    // Far below the 20 s limits: the stopped side was woken, not ended by its limit.
    QVERIFY(ms < 10000);
    QCOMPARE(process::failure("writer", piped.writer), QString());
    QCOMPARE(process::failure("reader", piped.reader), QString());
    QCOMPARE(piped.reader.output, QByteArray("woken\n"));
}

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
