// The account on screen: the toolbar's account button in its three states and the account popup
// with the profile's four rows. The provider's and the service's values are shown as plain text;
// in the button's tool tip, which Qt would take for rich text when it looks like markup, they
// are escaped inside an explicit rich text.
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/cloud/account_controller.h"
#include "ui/cloud/account_profile_view.h"
#include "ui/internal/qt_text.h"

namespace tindrel::ui {

using internal::qt_text;

namespace {

constexpr std::string_view LOGOUT_BUSY_TIP = "Завершите текущую обработку перед выходом";

// The popups' labels are at least as wide as a message; a form's columns take their own width.
QLabel* form_label(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("QLabel{min-width: 0px;}"));
    return label;
}

QLabel* row_label(const QString& text, QWidget* parent) {
    QLabel* label = form_label(parent);
    label->setText(text);
    return label;
}

// A value of the provider's or the service's, never read as markup.
QLabel* plain_value(const std::string& text, QWidget* parent) {
    QLabel* label = form_label(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(qt_text(text));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

void AccountController::update_account_button() {
    QPushButton* button = widgets_.account_button;
    if (cloud_.auth_in_progress) {
        button->setText(context_.t("… Вход"));
        button->setEnabled(false);
        return;
    }
    button->setEnabled(true);
    if (!cloud_is_authenticated()) {
        button->setText(context_.t("Войти"));
        button->setToolTip(context_.t("Войти в аккаунт"));
        return;
    }
    button->setText(QStringLiteral("👤"));
    const std::optional<std::string> name = profile_preferred_name(cloud_.cloud_profile);
    if (!name) {
        button->setToolTip(context_.t("Открыть аккаунт"));
        return;
    }
    const QString tip = context_.t("Аккаунт: ") + qt_text(*name);
    button->setToolTip(QStringLiteral("<qt>") + tip.toHtmlEscaped() + QStringLiteral("</qt>"));
}

void AccountController::show_account_dialog() {
    if (!cloud_is_authenticated()) {
        start_cloud_login(true);
        return;
    }
    const std::unique_ptr<QDialog> dialog = context_.popups.make_popup_dialog();
    dialog->setObjectName("accountDialog");
    dialog->setWindowTitle(context_.t("Аккаунт"));
    QVBoxLayout* layout = context_.popups.make_popup_layout(*dialog);

    auto* title = new QLabel(context_.t("Профиль пользователя"), dialog.get());
    title->setObjectName("sectionTitle");
    layout->addWidget(title);

    const AccountRows rows = account_rows(cloud_.cloud_profile, current_user(),
                                          [this](std::string_view text) { return context_.translator.text(text); });
    auto* form = new QFormLayout();
    // The labels keep their own width; the values take the rest.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    const auto add_row = [&](std::string_view label, const std::string& value) {
        form->addRow(row_label(context_.t(label), dialog.get()), plain_value(value, dialog.get()));
    };
    add_row("Имя", rows.name);
    add_row("Email", rows.email);
    add_row("Тариф", rows.plan);
    add_row("Осталось токенов", rows.tokens_remaining);
    layout->addLayout(form);

    if (cloud_.cloud_profile_loaded_at <= 0.0) {
        auto* hint = new QLabel(context_.t("Данные аккаунта загружаются…"), dialog.get());
        hint->setObjectName("settingsHint");
        hint->setWordWrap(true);
        layout->addWidget(hint);
    }

    auto* buttons = new QDialogButtonBox(dialog.get());
    buttons->addButton(context_.t("Закрыть"), QDialogButtonBox::RejectRole);
    QPushButton* logout = buttons->addButton(context_.t("Выйти"), QDialogButtonBox::DestructiveRole);
    logout->setObjectName("logoutButton");
    const bool busy = operation_.is_busy();
    logout->setEnabled(!busy);
    if (busy) logout->setToolTip(context_.t(LOGOUT_BUSY_TIP));
    connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
    connect(logout, &QPushButton::clicked, dialog.get(), &QDialog::accept);
    layout->addWidget(buttons);

    const bool accepted = context_.popups.exec_popup(*dialog) == QDialog::Accepted;
    if (accepted && !operation_.is_busy()) logout_cloud_account();
}

}  // namespace tindrel::ui
