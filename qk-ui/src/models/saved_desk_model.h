#pragma once
// The saved reris of the My machines page, in the order the shell lists them: each one's id
// (display form and full decimal), label and status ("saved" once connected, "never" before).
#include <QtQml/qqmlregistration.h>

#include "record_list_model.h"

namespace qk::ui {

class SavedDeskModel : public qk::ui::RecordListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit SavedDeskModel(QObject* parent = nullptr);
};

}  // namespace qk::ui
