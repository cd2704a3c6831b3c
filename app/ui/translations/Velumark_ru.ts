<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>@default</name>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Usage:
        %1
or
        %1 &lt;action&gt; &lt;filename&gt;
where
    &lt;action&gt; specifies operation:
        1 - sign
        2 - verify
        3 - envelope
        4 - develope
    &lt;filename&gt; specifies file to be signed, verified, enveloped or developed
</source>
        <translation>Использование:
        %1
или
        %1 &lt;действие&gt; &lt;имя-файла&gt;
где
    &lt;действие&gt; задает операцию:
        1 - создание подписи
        2 - проверку подписи
        3 - шифрование
        4 - расшифрование
    &lt;имя-файла&gt; задает файл, который должен быть подписан, проверен, зашифрован или расшифрован</translation>
    </message>
    <message>
        <source>Operation ok</source>
        <translation>Операция завершилась успешно</translation>
    </message>
    <message>
        <source>No security toolkit found</source>
        <translation>Не найден security toolkit</translation>
    </message>
    <message>
        <source>Unknown wrapper format</source>
        <translation>Неверный формат данных</translation>
    </message>
    <message>
        <source>Input data length zero</source>
        <translation>Исходные данные не предоставлены</translation>
    </message>
    <message>
        <source>Insufficient main memory</source>
        <translation>Недостаточно памяти</translation>
    </message>
    <message>
        <source>There are signer errors</source>
        <translation>Ошибка создания/проверки подписи</translation>
    </message>
    <message>
        <source>No memory for result list</source>
        <translation>Недостаточно памяти</translation>
    </message>
    <message>
        <source>Private Address Book not found</source>
        <translation>Адресная книга не найдена</translation>
    </message>
    <message>
        <source>Invalid PAB password</source>
        <translation>Неверный пароль адресной книги</translation>
    </message>
    <message>
        <source>There are recipient errors</source>
        <translation>При расшифровке найдены ошибки</translation>
    </message>
    <message>
        <source>Unknown MD algorithm</source>
        <translation>Неизвестный алгоритм хэширования</translation>
    </message>
    <message>
        <source>Could not encode output</source>
        <translation>Ошибка кодирования</translation>
    </message>
    <message>
        <source>Could not decode input</source>
        <translation>Ошибка декодирования</translation>
    </message>
    <message>
        <source>Unknown security toolkit error</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>Unknown symmetric encrytion algorithm</source>
        <translation>Неизвестный алгоритм симметричного шифрования</translation>
    </message>
    <message>
        <source>Unknown result</source>
        <translation>Неопределенный результат</translation>
    </message>
    <message>
        <source>Signature is valid</source>
        <translation>Подпись верна</translation>
    </message>
    <message>
        <source>Signatory not found</source>
        <translation>Нет доверия к создателю подписи</translation>
    </message>
    <message>
        <source>Security profile not found</source>
        <translation>Профиль не найден</translation>
    </message>
    <message>
        <source>Security profile not usable</source>
        <translation>Профиль непригоден для использования</translation>
    </message>
    <message>
        <source>Invalid password</source>
        <translation>Неверный пароль</translation>
    </message>
    <message>
        <source>Certificate not found</source>
        <translation>Сертификат не найден</translation>
    </message>
    <message>
        <source>Signature is invalid</source>
        <translation>Подпись неверна</translation>
    </message>
    <message>
        <source>Undefined result</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate expired</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Signature already enhanced</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OCSP service URL not specified</source>
        <translation>Не указан адрес службы OCSP</translation>
    </message>
    <message>
        <source>Invalid OCSP service URL</source>
        <translation>Неверный формат адреса службы OCSP</translation>
    </message>
    <message>
        <source>OCSP service unreachable</source>
        <translation>Ошибка связи с сервером OCSP</translation>
    </message>
    <message>
        <source>Bad OCSP response</source>
        <translation>Ошибка разбора ответа службы OCSP</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate revoked</source>
        <translation>Сертификат подписчика отозван</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate unknown</source>
        <translation>Сертификат подписчика неизвестен службе OCSP</translation>
    </message>
    <message>
        <source>Enhanced signature signer&apos;s certificate invalid</source>
        <translation>Сертификат подписчика усовершенствованной подписи недействителен</translation>
    </message>
    <message>
        <source>TSP service URL not specified</source>
        <translation>Не указан адрес службы штампов времени</translation>
    </message>
    <message>
        <source>Invalid TSP service URL</source>
        <translation>Неверный формат адреса службы штампов времени</translation>
    </message>
    <message>
        <source>TSP service unreachable</source>
        <translation>Ошибка связи с сервером штампов времени</translation>
    </message>
    <message>
        <source>Bad TSP response</source>
        <translation>Ошибка разбора ответа службы штампов времени</translation>
    </message>
    <message>
        <source>Invalid ES references and values</source>
        <translation>Отсутствуют или имеют неправильный формат атрибуты со ссылками и значениями доказательств подлинности</translation>
    </message>
    <message>
        <source>ES signer&apos;s certificate not found</source>
        <translation>Сертификат подписчика не найден</translation>
    </message>
    <message>
        <source>No valid signature timestamp found</source>
        <translation>В сообщении не найден действительный штамп времени на подпись</translation>
    </message>
    <message>
        <source>ES references and values don&apos;t match</source>
        <translation>Значения ссылок на доказательства подлинности и сами доказательства, вложенные в сообщение, не соответствуют друг другу</translation>
    </message>
    <message>
        <source>Failed to build certificate chain</source>
        <translation>Не удалось построить цепочку для сертификата подписчика</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate revocation error</source>
        <translation>Ошибка проверки конечного сертификата на отзыв</translation>
    </message>
    <message>
        <source>Certificate chain revocation error</source>
        <translation>Ошибка проверки сертификата цепочки на отзыв</translation>
    </message>
    <message>
        <source>Cancelled by user</source>
        <translation>Отменено пользователем</translation>
    </message>
    <message>
        <source>Operation ok for recipient</source>
        <translation>Операция завершилась успешно</translation>
    </message>
    <message>
        <source>Unknown recipient</source>
        <translation>Получатель не найден</translation>
    </message>
    <message>
        <source>Encryption not possible for recipient/Decryption failed for recipient</source>
        <translation>Ошибка шифрования/расшифровки</translation>
    </message>
    <message>
        <source>Couldn&apos;t open file
</source>
        <translation>Не удалось открыть файл
</translation>
    </message>
    <message>
        <source>Couldn&apos;t write file
</source>
        <translation>Не удалось записать файл
</translation>
    </message>
    <message>
        <source>Failed to open file &apos;%1&apos; for reading</source>
        <translation>Ошибка открытия файла &apos;%1&apos; на чтение</translation>
    </message>
    <message>
        <source>Failed to parse file &apos;%1&apos;</source>
        <translation>Ошибка разбора файла &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Please select file to save result</source>
        <translation>Пожалуйста, выберите файл для сохранения результатов</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; already exists. Would you like to overwrite it?
Click &quot;Yes&quot; to overwrite,
or click &quot;No&quot; to select another file,
or click &quot;Cancel&quot; to cancel saving file.</source>
        <translation>Файл &apos;%1&apos; уже существует. Вы хотите перезаписать его?
Нажмите &quot;Да&quot;, чтобы перезаписать,
или нажмите &quot;Нет&quot;, чтобы выбрать другой файл,
или нажмите &quot;Отмена&quot;, чтобы не сохранять файл.</translation>
    </message>
    <message>
        <source>Output file &apos;%1&apos; is the input file</source>
        <translation>Выходной файл &apos;%1&apos; совпадает с входным</translation>
    </message>
</context>
<context>
    <name>AboutDlg</name>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
</context>
<context>
    <name>DocViewDlg</name>
    <message>
        <source>Dialog</source>
        <translation>Диалог</translation>
    </message>
</context>
<context>
    <name>FileListBox</name>
    <message>
        <source>FileList</source>
        <translation>Список файлов</translation>
    </message>
    <message>
        <source>File list</source>
        <translation>Список файлов</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Размер</translation>
    </message>
    <message>
        <source>Path to file</source>
        <translation>Расположение</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>Выходной файл/каталог</translation>
    </message>
    <message>
        <source>Add file(s)...</source>
        <translation>Добавить файл(ы)...</translation>
    </message>
    <message>
        <source>Add directory...</source>
        <translation>Добавить каталог...</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>Remove all</source>
        <translation>Удалить всё</translation>
    </message>
    <message>
        <source>Details...</source>
        <translation>Подробнее...</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Вопрос</translation>
    </message>
    <message>
        <source>Remove %1 files and directories?</source>
        <translation>Удалить %1 файлов и каталогов?</translation>
    </message>
    <message>
        <source>Please select file(s) to be signed</source>
        <translation>Пожалуйста, выберите исходный файл</translation>
    </message>
    <message>
        <source>Please select directory to be signed</source>
        <translation>Пожалуйста, выберите исходный каталог</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>No file selected</source>
        <translation>Файл(ы) не выбран(ы)</translation>
    </message>
</context>
<context>
    <name>FileNameEdit</name>
    <message>
        <source>Select file</source>
        <translation>Выберите файл</translation>
    </message>
</context>
<context>
    <name>SelectCertOnTokenDlg</name>
    <message>
        <source>Dialog</source>
        <translation>Диалог</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>No certificate selected</source>
        <translation>Не выбран сертификат</translation>
    </message>
</context>
<context>
    <name>SignerInfo</name>
    <message>
        <source>Signature</source>
        <translation>Подпись</translation>
    </message>
    <message>
        <source>Proof of authenticity</source>
        <translation>Доказательства подлинности</translation>
    </message>
</context>
<context>
    <name>TimestampInfo</name>
    <message>
        <source>%1 sec</source>
        <translation>%1 сек</translation>
    </message>
    <message>
        <source>%1 msec</source>
        <translation>%1 мсек</translation>
    </message>
    <message>
        <source>%1 mcsec</source>
        <translation>%1 мксек</translation>
    </message>
</context>
<context>
    <name>VerifyResultsDlg</name>
    <message>
        <source>Verification results</source>
        <translation>Результаты проверки</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <source>Signing time</source>
        <translation>Время подписания</translation>
    </message>
    <message>
        <source>Verification result</source>
        <translation>Результат проверки</translation>
    </message>
    <message>
        <source>Save file</source>
        <translation>Сохранить файл</translation>
    </message>
    <message>
        <source>Signature attributes and certificate data:</source>
        <translation>Атрибуты подписи и данные сертификата:</translation>
    </message>
    <message>
        <source>Parameter</source>
        <translation>Параметр</translation>
    </message>
    <message>
        <source>Value</source>
        <translation>Значение</translation>
    </message>
    <message>
        <source>Details...</source>
        <translation>Подробнее...</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Select file to save input data as</source>
        <translation>Выберите файл для сохранения исходных данных</translation>
    </message>
    <message>
        <source>Signature properties</source>
        <translation>Свойства подписи</translation>
    </message>
    <message>
        <source>Signature type</source>
        <translation>Тип подписи</translation>
    </message>
    <message>
        <source>Enhanced</source>
        <translation>Усовершенствованная</translation>
    </message>
    <message>
        <source>Classic</source>
        <translation>Классическая</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Неизвестно</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Сертификат</translation>
    </message>
    <message>
        <source>Issuer</source>
        <translation>Издатель</translation>
    </message>
    <message>
        <source>Subject</source>
        <translation>Владелец</translation>
    </message>
    <message>
        <source>Valid from</source>
        <translation>Действителен с</translation>
    </message>
    <message>
        <source>Valid to</source>
        <translation>Действителен до</translation>
    </message>
</context>
<context>
    <name>SignatureDetailsDlg</name>
    <message>
        <source>Signature details</source>
        <translation>Информация о подписи</translation>
    </message>
    <message>
        <source>Signature</source>
        <translation>Подпись</translation>
    </message>
    <message>
        <source>Signature attributes</source>
        <translation>Свойства подписи</translation>
    </message>
    <message>
        <source>Signing time:</source>
        <translation>Время подписания:</translation>
    </message>
    <message>
        <source>Signature usage:</source>
        <translation>Использование подписи:</translation>
    </message>
    <message>
        <source>Comment:</source>
        <translation>Комментарий:</translation>
    </message>
    <message>
        <source>Resource ID:</source>
        <translation>Идентификатор ресурса:</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Сертификат</translation>
    </message>
    <message>
        <source>View certificate</source>
        <translation>Просмотреть</translation>
    </message>
    <message>
        <source>OCSP response</source>
        <translation>Ответ службы OCSP</translation>
    </message>
    <message>
        <source>Valid from:</source>
        <translation>Действителен с:</translation>
    </message>
    <message>
        <source>Next update:</source>
        <translation>Следующее обновление:</translation>
    </message>
    <message>
        <source>View OCSP certificate</source>
        <translation>Просмотреть сертификат службы OCSP</translation>
    </message>
    <message>
        <source>Certificate status</source>
        <translation>Статус сертификата</translation>
    </message>
    <message>
        <source>Timestamps</source>
        <translation>Штампы времени</translation>
    </message>
    <message>
        <source>Data source:</source>
        <translation>Источник данных:</translation>
    </message>
    <message>
        <source>Timestamp properties</source>
        <translation>Свойства штампа времени</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Серийный номер:</translation>
    </message>
    <message>
        <source>Time:</source>
        <translation>Время создания:</translation>
    </message>
    <message>
        <source>Accuracy:</source>
        <translation>Точность:</translation>
    </message>
    <message>
        <source>Policy identifier:</source>
        <translation>Идентификатор политики:</translation>
    </message>
    <message>
        <source>View TSA certificate</source>
        <translation>Просмотреть сертификат службы штампов времени</translation>
    </message>
    <message>
        <source>Other certificates</source>
        <translation>Прочие сертификаты</translation>
    </message>
    <message>
        <source>Subject</source>
        <translation>Владелец</translation>
    </message>
    <message>
        <source>Timestamp is valid</source>
        <translation>Штамп времени действителен</translation>
    </message>
    <message>
        <source>Timestamp is invalid</source>
        <translation>Штамп времени недействителен</translation>
    </message>
    <message>
        <source>OCSP response is valid</source>
        <translation>OCSP ответ действителен</translation>
    </message>
    <message>
        <source>OCSP response is invalid</source>
        <translation>OCSP ответ недействителен</translation>
    </message>
    <message>
        <source>Certificate is valid</source>
        <translation>Сертификат действителен</translation>
    </message>
    <message>
        <source>Certificate is invalid</source>
        <translation>Сертификат недействителен</translation>
    </message>
    <message>
        <source>No signer info provided</source>
        <translation>Информация о подписчике недоступна</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
</context>
</TS>
