/*
 * Saves, loads and deletes secrets through QtKeychain and turns its asynchronous jobs into
 * blocking calls. Each public operation hands run_job a factory; run_job posts it to one dedicated
 * thread, where the job is created, started and finished, while the caller waits on a future for
 * the result or the timeout. Service, account and secret are copied into QStrings beforehand,
 * since the factory runs later on another thread and may outlive the call.
 */
#include "core/credentials/keychain_credential_store.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QThread>

namespace tindrel::core {

namespace {

// The size is passed along because a string_view need not end in a zero byte.
QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The one thread on which every QtKeychain job of the process is created and finishes.
class KeychainThread {
public:
    // The context object is created on the calling thread and then moved, so that calls queued to
    // it run in the event loop of thread_, which QThread's default body keeps going until quit.
    KeychainThread() {
        thread_.setObjectName("keychain");
        thread_.start();
        context_ = std::make_unique<QObject>();
        context_->moveToThread(&thread_);
    }
    // The loop has to end before the context goes: a QObject must not be deleted from a foreign
    // thread while its own thread may still deliver events to it.
    ~KeychainThread() {
        thread_.quit();
        thread_.wait();
        context_.reset();
    }
    KeychainThread(const KeychainThread&) = delete;
    KeychainThread& operator=(const KeychainThread&) = delete;

    // Runs `start` on the thread; `start` creates a job and starts it.
    void post(std::function<void()> start) {
        QMetaObject::invokeMethod(context_.get(), std::move(start), Qt::QueuedConnection);
    }

    static KeychainThread& instance() {
        static KeychainThread thread;
        return thread;
    }

private:
    QThread thread_;
    std::unique_ptr<QObject> context_;
};

// A refusal counts as unavailable, just like a missing backend; an error without a case of its
// own, such as OtherError, becomes failed.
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

// Must not be called on the keychain thread itself: the wait would block the very loop that has to
// finish the job.
CredentialResult run_job(JobFactory make_job, std::chrono::milliseconds timeout) {
    // Tested before KeychainThread is first used, so a process without Qt gets its answer at once
    // and starts no thread.
    if (QCoreApplication::instance() == nullptr) {
        return CredentialResult{
            CredentialStatus::unavailable, {}, "no Qt application object in this process"};
    }
    // Shared with the handler, because a job that outlasts the timeout still sets the promise
    // after this function has returned.
    auto promise = std::make_shared<std::promise<CredentialResult>>();
    std::future<CredentialResult> future = promise->get_future();
    KeychainThread::instance().post([make_job = std::move(make_job), promise] {
        QKeychain::Job* job = make_job();
        job->setAutoDelete(true);
        // Without a usable backend the job then fails rather than storing the secret unencrypted.
        job->setInsecureFallback(false);
        // Connected before start(), so the end of the job cannot be missed.
        QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job* done) {
            CredentialResult result;
            result.status = status_of(done->error());
            if (result.status == CredentialStatus::ok) {
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
                    result.secret = read->textData().toStdString();
                }
            } else {
                result.detail = done->errorString().toStdString();
            }
            promise->set_value(std::move(result));
        });
        job->start();
    });
    // Giving up does not stop the job: a save or delete reported as failed here may still take
    // effect later.
    if (future.wait_for(timeout) != std::future_status::ready) {
        return CredentialResult{CredentialStatus::failed, {}, "the credential store did not answer in time"};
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
    // An entry that is already gone is no error for a delete, so repeating one gives the default
    // result.
    if (result.status == CredentialStatus::not_found) return {};
    return result;
}

CredentialStore& default_credential_store() {
    static KeychainCredentialStore store;
    return store;
}

}  // namespace tindrel::core
