import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization
import QuarnVPN.Dialogs
import QuarnVPN.AddProfile

// The terms of a free profile, as Markdown; only its http and https links open.
ShellDialog {
    id: dialog
    objectName: "freeProfileConsentDialog"
    property string titleText: ""
    property string message: ""
    title: titleText
    contentItem: ScrollView {
        implicitWidth: Math.max(280, Math.min(560, consent.implicitWidth))
        implicitHeight: Math.min(400, consent.implicitHeight)
        Label {
            id: consent
            objectName: "consentText"
            width: dialog.availableWidth
            text: dialog.message
            textFormat: Text.MarkdownText
            wrapMode: Text.Wrap
            onLinkActivated: link => AddProfileServices.openConsentLink(link)
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "consentCancel"
            text: Tr.lookup("common.cancel")
            flat: true
            onClicked: dialog.closeWith(false)
        }
        Button {
            objectName: "consentContinue"
            text: Tr.lookup("common.kContinue")
            flat: true
            onClicked: dialog.closeWith(true)
        }
    }
}
