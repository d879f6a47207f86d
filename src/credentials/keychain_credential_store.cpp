#include "credentials/keychain_credential_store.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QThread>

namespace tindrel::credentials {

namespace {

QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// QtKeychain runs its jobs one after another, so while a job whose caller gave up waiting is
// still unfinished, every later job would wait behind it: such calls answer at once instead.
// (A plain static: a stuck job may still finish while the process ends.)
std::atomic<int> unanswered_jobs{0};

// The one thread on which every QtKeychain job of the process is created and finishes.
class KeychainThread {
public:
    KeychainThread() : thread_(new QThread), context_(new QObject) {
        thread_->setObjectName("keychain");
        thread_->start();
        context_->moveToThread(thread_);
    }
    ~KeychainThread() {
        thread_->quit();
        // A job stuck inside the platform store (a prompt nobody answers) must not hang the
        // program's exit: then the thread is left to end with the process.
        if (!thread_->wait(QDeadlineTimer(EXIT_WAIT_MS))) return;
        delete context_;
        delete thread_;
    }
    KeychainThread(const KeychainThread&) = delete;
    KeychainThread& operator=(const KeychainThread&) = delete;

    // Runs `start` on the thread; `start` creates a job and starts it.
    void post(std::function<void()> start) {
        QMetaObject::invokeMethod(context_, std::move(start), Qt::QueuedConnection);
    }

    static KeychainThread& instance() {
        static KeychainThread thread;
        return thread;
    }

private:
    static constexpr int EXIT_WAIT_MS = 2000;
    QThread* thread_;
    QObject* context_;
};

CredentialStatus status_of(QKeychain::Error error) {
    switch (error) {
        case QKeychain::NoError:
            return CredentialStatus::ok;
        case QKeychain::EntryNotFound:
            return CredentialStatus::not_found;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser:
            return CredentialStatus::unavailable;
        default:
            return CredentialStatus::failed;
    }
}

using JobFactory = std::function<QKeychain::Job*()>;

// What a caller and its job share: the result, and whether the caller stopped waiting.
struct PendingJob {
    std::promise<CredentialResult> promise;
    std::mutex mutex;
    bool finished = false;
    bool abandoned = false;
};

CredentialResult run_job(JobFactory make_job, std::chrono::milliseconds timeout) {
    if (QCoreApplication::instance() == nullptr) {
        return CredentialResult{
            CredentialStatus::unavailable, {}, "no Qt application object in this process"};
    }
    KeychainThread& worker = KeychainThread::instance();
    if (unanswered_jobs.load() > 0) {
        return CredentialResult{
            CredentialStatus::timed_out, {}, "the credential store has not answered an earlier request yet"};
    }
    auto pending = std::make_shared<PendingJob>();
    std::future<CredentialResult> future = pending->promise.get_future();
    worker.post([make_job = std::move(make_job), pending] {
        QKeychain::Job* job = make_job();
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job* done) {
            CredentialResult result;
            result.status = status_of(done->error());
            if (result.status == CredentialStatus::ok) {
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
                    result.secret = read->textData().toStdString();
                }
            } else {
                result.detail = done->errorString().toStdString();
            }
            {
                std::lock_guard lock(pending->mutex);
                pending->finished = true;
                if (pending->abandoned) --unanswered_jobs;
            }
            pending->promise.set_value(std::move(result));
        });
        job->start();
    });
    if (future.wait_for(timeout) != std::future_status::ready) {
        std::lock_guard lock(pending->mutex);
        if (!pending->finished) {
            pending->abandoned = true;
            ++unanswered_jobs;
            return CredentialResult{
                CredentialStatus::timed_out, {}, "the credential store did not answer in time"};
        }
    }
    return future.get();
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

CredentialResult KeychainCredentialStore::save_secret(std::string_view service, std::string_view account,
                                                      std::string_view secret) {
    return run_job(
        [service = qt(service), account = qt(account), secret = qt(secret)]() -> QKeychain::Job* {
            auto* job = new QKeychain::WritePasswordJob(service);
            job->setKey(account);
            job->setTextData(secret);
            return job;
        },
        timeout_);
}

CredentialResult KeychainCredentialStore::load_secret(std::string_view service, std::string_view account) {
    return run_job(
        [service = qt(service), account = qt(account)]() -> QKeychain::Job* {
            auto* job = new QKeychain::ReadPasswordJob(service);
            job->setKey(account);
            return job;
        },
        timeout_);
}

CredentialResult KeychainCredentialStore::delete_secret(std::string_view service, std::string_view account) {
    CredentialResult result = run_job(
        [service = qt(service), account = qt(account)]() -> QKeychain::Job* {
            auto* job = new QKeychain::DeletePasswordJob(service);
            job->setKey(account);
            return job;
        },
        timeout_);
    if (result.status == CredentialStatus::not_found) return {};
    return result;
}

CredentialStore& default_credential_store() {
    static KeychainCredentialStore store;
    return store;
}

}  // namespace tindrel::credentials
