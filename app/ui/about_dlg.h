// The About box: the program information text that the main window composes, and an OK button.
#ifndef VELUMARK_UI_ABOUT_DLG_H
#define VELUMARK_UI_ABOUT_DLG_H

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui
{
class AboutDlg;
}

class AboutDlg : public QDialog
{
    Q_OBJECT

  public:
    explicit AboutDlg(QWidget *parent = nullptr);
    ~AboutDlg() override;

    // The text shown, as plain text (lines separated by "\n").
    void setInfo(const QString &text);

  protected:
    void changeEvent(QEvent *event) override;

  private:
    std::unique_ptr<Ui::AboutDlg> ui;
};

#endif
