#pragma once
// The session's clipboard items for the side panel's clipboard tab, newest first: which way
// each went ("sent" or not) and its size text, never its content.
#include <QtQml/qqmlregistration.h>

#include "record_list_model.h"

namespace qk::ui {

class ClipboardHistoryModel : public qk::ui::RecordListModel {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit ClipboardHistoryModel(QObject* parent = nullptr);
};

}  // namespace qk::ui
