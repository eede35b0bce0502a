REM Zelvio: office documents to PDF. Installed with the program (beside it
REM in the build tree, share/zelvio/office at the install prefix) and put
REM into every LibreOffice profile of the service as Standard.Module1.
REM Convert runs in a LibreOffice of its own for a document with a password;
REM Ready tells the service that the kept LibreOffice takes requests.
Function ReadHex(Url As String) As String
  Dim Sfa As Object, Stream As Object, Text As Object, Digits As String, Clear As String
  Dim I As Long, K As Long, Unit As Long
  Sfa = createUnoService("com.sun.star.ucb.SimpleFileAccess")
  Stream = Sfa.openFileRead(Url)
  Text = createUnoService("com.sun.star.io.TextInputStream")
  Text.setInputStream(Stream)
  Text.setEncoding("UTF-8")
  Digits = ""
  If Not Text.isEOF() Then Digits = Text.readLine()
  Text.closeInput()
  Clear = ""
  REM Four hex digits per UTF-16 code unit (read by hand: "&HFFFF" would
  REM be a negative Integer).
  For I = 1 To Len(Digits) - 3 Step 4
    Unit = 0
    For K = 0 To 3
      Unit = Unit * 16 + InStr("0123456789ABCDEF", Mid(Digits, I + K, 1)) - 1
    Next K
    Clear = Clear & Chr(Unit)
  Next I
  ReadHex = Clear
End Function

Sub WriteText(Url As String, Msg As String)
  Dim Sfa As Object, Stream As Object, Text As Object
  Sfa = createUnoService("com.sun.star.ucb.SimpleFileAccess")
  If Sfa.exists(Url) Then Sfa.kill(Url)
  Stream = Sfa.openFileWrite(Url)
  Text = createUnoService("com.sun.star.io.TextOutputStream")
  Text.setOutputStream(Stream)
  Text.setEncoding("UTF-8")
  Text.writeString(Msg)
  Text.closeOutput()
End Sub

REM Every question LibreOffice would ask (repair a damaged file, another
REM password) is answered with "abort": the load then fails.
Sub Refuse_handle(Request As Object)
  Dim C As Object
  For Each C In Request.getContinuations()
    If HasUnoInterfaces(C, "com.sun.star.task.XInteractionAbort") Then
      C.select()
      Exit Sub
    End If
  Next C
End Sub

REM Run by a LibreOffice kept for later jobs once it has started: its
REM requests pipe exists by then.
Sub Ready(Url As String)
  WriteText(Url, "ready")
End Sub

Sub Convert(Folder As String)
  Dim Doc As Object, Filter As String, I As Integer
  Dim Load(6) As New com.sun.star.beans.PropertyValue
  Dim Store(0) As New com.sun.star.beans.PropertyValue
  On Error Goto Failed
  Load(0).Name = "Hidden" : Load(0).Value = True
  Load(1).Name = "ReadOnly" : Load(1).Value = True
  Load(2).Name = "Password" : Load(2).Value = ReadHex(Folder & "/password")
  Load(3).Name = "MacroExecutionMode" : Load(3).Value = 0
  Load(4).Name = "UpdateDocMode" : Load(4).Value = 0
  Load(5).Name = "InteractionHandler"
  Load(5).Value = CreateUnoListener("Refuse_", "com.sun.star.task.XInteractionHandler")
  Load(6).Name = "RepairPackage" : Load(6).Value = False
  Doc = StarDesktop.loadComponentFromURL(Folder & "/input", "_blank", 0, Load())
  If IsNull(Doc) Or IsEmpty(Doc) Then
    WriteText(Folder & "/error", "The document cannot be opened (damaged, not an office document, or a wrong password)")
    Exit Sub
  End If
  REM Any bytes open as plain text: that is no office document.
  For I = 0 To UBound(Doc.getArgs())
    If Doc.getArgs()(I).Name = "FilterName" Then
      If Doc.getArgs()(I).Value = "Text" Or Doc.getArgs()(I).Value = "Text (encoded)" Then
        Doc.close(True)
        WriteText(Folder & "/error", "The file is not an office document")
        Exit Sub
      End If
    End If
  Next I
  Filter = "writer_pdf_Export"
  If Doc.supportsService("com.sun.star.sheet.SpreadsheetDocument") Then Filter = "calc_pdf_Export"
  If Doc.supportsService("com.sun.star.presentation.PresentationDocument") Then Filter = "impress_pdf_Export"
  If Doc.supportsService("com.sun.star.drawing.DrawingDocument") Then Filter = "draw_pdf_Export"
  Store(0).Name = "FilterName" : Store(0).Value = Filter
  Doc.storeToURL(Folder & "/output.pdf", Store())
  Doc.close(True)
  Exit Sub
Failed:
  WriteText(Folder & "/error", Error$)
  On Error Resume Next
  If Not IsNull(Doc) Then Doc.close(True)
End Sub
