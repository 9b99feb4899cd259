// app: a frame sent as the user sends one: into the form's hex entry, then TakeHex and Send.
#pragma once

#include "app/form_tarvix.h"

#include <QLineEdit>
#include <QPushButton>

#include <string>

namespace tarvix {

// On the window's thread. The form's own handlers show what went out and report a failure.
inline void TakeHexAndSend(TFormTarvix& form, const std::string& hex) {
    form.EditHex->setText(QString::fromStdString(hex));
    form.ButtonHex->click();
    form.ButtonSend->click();
}

}  // namespace tarvix
