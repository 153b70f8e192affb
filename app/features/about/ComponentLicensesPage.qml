import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.About

// The corresponding source archive beside the installation, the components' licences and the
// application's legal texts.
Page {
    id: page

    readonly property var texts: Tr.root
    property alias model: licensesModel
    property bool showComponents: false

    AboutPageModel { id: licensesModel }
    Component.onCompleted: licensesModel.load()

    header: ToolBar {
        Label {
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: 16
            text: page.texts.connectionReview.licenses
            textFormat: Text.PlainText
            font.pixelSize: 20
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: parent.width
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                ColumnLayout {
                    Layout.fillWidth: true
                    Label {
                        objectName: "sourceTitle"
                        text: licensesModel.sourceTitle
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                    }
                    TextEdit {
                        objectName: "sourceSubtitle"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        text: licensesModel.sourceSubtitle
                        color: palette.windowText
                    }
                }
                ToolButton {
                    objectName: "sourceFolderButton"
                    visible: licensesModel.sourceAvailable
                    text: "\uD83D\uDCC2"
                    ToolTip.visible: hovered
                    ToolTip.text: licensesModel.openFolderTooltip
                    onClicked: licensesModel.openSourceFolder()
                }
            }
            ItemDelegate {
                objectName: "componentsRow"
                Layout.fillWidth: true
                text: page.texts.connectionReview.licenses
                onClicked: page.showComponents = !page.showComponents
            }
            Repeater {
                model: page.showComponents ? licensesModel.componentLicenses : []
                delegate: ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    Label { text: modelData.name; textFormat: Text.PlainText; font.bold: true }
                    TextEdit {
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        text: modelData.text
                        color: palette.windowText
                    }
                }
            }
            TextEdit {
                objectName: "legalText"
                Layout.fillWidth: true
                Layout.margins: 16
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: licensesModel.legalText !== "" ? licensesModel.legalText
                                                     : page.texts.connectionReview.licenses
                color: palette.windowText
            }
            Label {
                objectName: "openManually"
                visible: licensesModel.openFailed
                Layout.margins: 16
                text: licensesModel.openManuallyText
                textFormat: Text.PlainText
            }
        }
    }
}
