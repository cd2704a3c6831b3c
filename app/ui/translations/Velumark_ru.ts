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
        <translation>Срок действия сертификата подписчика истёк</translation>
    </message>
    <message>
        <source>Signature already enhanced</source>
        <translation>Подпись уже усовершенствована</translation>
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
    <message>
        <source>Failed to parse file &apos;%1&apos; as profile</source>
        <translation>Не удалось разобрать файл &apos;%1&apos; как файл профиля</translation>
    </message>
    <message>
        <source>Profile password</source>
        <translation>Пароль ключа ЭП сертификата</translation>
    </message>
    <message>
        <source>Please type your profile password</source>
        <translation>Пожалуйста, введите пароль закрытого ключа вашего сертификата</translation>
    </message>
    <message>
        <source>Failed to load private key, probably password is wrong</source>
        <translation>Ошибка загрузки закрытого ключа, возможно, пароль введен неверно</translation>
    </message>
    <message>
        <source>Profile files (*.p12)
All files (*.*)</source>
        <translation>Файлы профиля (*.p12)
Все файлы (*.*)</translation>
    </message>
    <message>
        <source>Please select your profile file</source>
        <translation>Пожалуйста, выберите файл вашего профиля</translation>
    </message>
    <message>
        <source>No token found</source>
        <translation>Токен не найден</translation>
    </message>
    <message>
        <source>Please select token</source>
        <translation>Пожалуйста, выберите токен</translation>
    </message>
    <message>
        <source>Available tokens:</source>
        <translation>Доступные токены:</translation>
    </message>
    <message>
        <source>Windows Store</source>
        <translation>Хранилище Windows</translation>
    </message>
    <message>
        <source>PKCS#12 file</source>
        <translation>Файл PKCS#12</translation>
    </message>
    <message>
        <source>Security token</source>
        <translation>Токен безопасности</translation>
    </message>
    <message>
        <source>Please select certificate store</source>
        <translation>Пожалуйста, выберите хранилище сертификатов</translation>
    </message>
    <message>
        <source>Certificate stores:</source>
        <translation>Хранилища сертификатов:</translation>
    </message>
    <message>
        <source>The name of file &apos;%1&apos; is not in UTF-8: the program cannot open it</source>
        <translation>Имя файла &apos;%1&apos; не в кодировке UTF-8: программа не может открыть этот файл</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; not found</source>
        <translation>Файл &apos;%1&apos; не найден</translation>
    </message>
    <message>
        <source>Output file &apos;%1&apos; is a symbolic link: not written</source>
        <translation>Выходной файл &apos;%1&apos; является символьной ссылкой: не записан</translation>
    </message>
    <message>
        <source>Skipped &apos;%1&apos;: a link to nothing</source>
        <translation>Пропущен &apos;%1&apos;: ссылка никуда не ведёт</translation>
    </message>
    <message>
        <source>Skipped &apos;%1&apos;: a link to &apos;%2&apos; outside the folder</source>
        <translation>Пропущен &apos;%1&apos;: ссылка на &apos;%2&apos; вне каталога</translation>
    </message>
    <message>
        <source>Skipped &apos;%1&apos;: not a regular file</source>
        <translation>Пропущен &apos;%1&apos;: не обычный файл</translation>
    </message>
    <message>
        <source>The signed document could not be prepared for verification</source>
        <translation>Не удалось подготовить подписанный документ к проверке</translation>
    </message>
    <message>
        <source>Recipient record could not be made</source>
        <translation>Не удалось создать запись получателя</translation>
    </message>
    <message>
        <source>Skipped &apos;%1&apos;: the name is not UTF-8</source>
        <translation>Пропущен &apos;%1&apos;: имя не в кодировке UTF-8</translation>
    </message>
    <message>
        <source>Skipped &apos;%1&apos;: the folder cannot be read</source>
        <translation>Пропущен &apos;%1&apos;: каталог не удаётся прочитать</translation>
    </message>
    <message>
        <source>&apos;%1&apos; is a link to &apos;%2&apos; inside the folder: not followed, the target is processed under its own name</source>
        <translation>&apos;%1&apos; является ссылкой на &apos;%2&apos; внутри каталога: ссылка пропущена, цель обрабатывается под своим именем</translation>
    </message>
    <message>
        <source>Output folder &apos;%1&apos; is a symbolic link: nothing is written in it</source>
        <translation>Выходной каталог &apos;%1&apos; является символьной ссылкой: в него ничего не записывается</translation>
    </message>
    <message>
        <source>Skipped &apos;%1&apos;: a link to &apos;%2&apos;, which is not processed</source>
        <translation>Пропущен &apos;%1&apos;: ссылка на &apos;%2&apos;, который не обрабатывается</translation>
    </message>
    <message>
        <source>Choose another output folder with &quot;...&quot; beside &quot;%1&quot;</source>
        <translation>Выберите другой выходной каталог кнопкой &quot;...&quot; рядом с &quot;%1&quot;</translation>
    </message>
    <message>
        <source>Output folder &apos;%1&apos; is a symbolic link: nothing of the row is processed. %2</source>
        <translation>Выходной каталог &apos;%1&apos; является символьной ссылкой: строка не обработана. %2</translation>
    </message>
    <message>
        <source>Output folder &apos;%1&apos; is not a folder: nothing of the row is processed. %2</source>
        <translation>Выходной каталог &apos;%1&apos; не является каталогом: строка не обработана. %2</translation>
    </message>
    <message>
        <source>Output folder &apos;%1&apos; is not a folder: nothing is written in it</source>
        <translation>Выходной каталог &apos;%1&apos; не является каталогом: в него ничего не записывается</translation>
    </message>
    <message>
        <source>Output folder &apos;%1&apos; cannot be opened (%2): nothing of the row is processed. %3</source>
        <translation>Выходной каталог &apos;%1&apos; не удаётся открыть (%2): строка не обработана. %3</translation>
    </message>
    <message>
        <source>Skipped &apos;%1&apos;: the folder lies more than %2 folders deep</source>
        <translation>Пропущен &apos;%1&apos;: каталог лежит глубже %2 уровней</translation>
    </message>
    <message>
        <source>&apos;%1&apos; cannot be opened (%2)</source>
        <translation>&apos;%1&apos; не удаётся открыть (%2)</translation>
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
    <name>CertificateList</name>
    <message>
        <source>Issued to</source>
        <translation>Кому выдан</translation>
    </message>
    <message>
        <source>Issued by</source>
        <translation>Кем выдан</translation>
    </message>
    <message>
        <source>Valid until</source>
        <translation>Действителен до</translation>
    </message>
    <message>
        <source>View...</source>
        <translation>Просмотр...</translation>
    </message>
</context>
<context>
    <name>CertificateView</name>
    <message>
        <source>The certificate cannot be read.</source>
        <translation>Не удалось прочитать сертификат.</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Сертификат</translation>
    </message>
    <message>
        <source>Issued to: %1
Issued by: %2
Valid from %3 to %4</source>
        <translation>Кому выдан: %1
Кем выдан: %2
Действителен с %3 по %4</translation>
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
    <name>MainForm</name>
    <message>
        <source>Files</source>
        <translation>Файлы</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Информация</translation>
    </message>
    <message>
        <source>Output file:</source>
        <translation>Исходный файл (каталог):</translation>
    </message>
    <message>
        <source>Operation result:</source>
        <translation>Результат операции:</translation>
    </message>
    <message>
        <source>Open document</source>
        <translation>Открыть документ</translation>
    </message>
    <message>
        <source>View report</source>
        <translation>Просмотреть отчет</translation>
    </message>
    <message>
        <source>Make signature</source>
        <translation>Подписать</translation>
    </message>
    <message>
        <source>Verify signature</source>
        <translation>Проверить подпись</translation>
    </message>
    <message>
        <source>Envelop</source>
        <translation>Шифрование</translation>
    </message>
    <message>
        <source>Develop</source>
        <translation>Расшифровка</translation>
    </message>
    <message>
        <source>Preview before signing or encryption</source>
        <translation>Просмотреть перед подписыванием или шифрованием</translation>
    </message>
    <message>
        <source>Signature</source>
        <translation>Создание подписи</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate</source>
        <translation>Используемый сертификат</translation>
    </message>
    <message>
        <source>Subject:</source>
        <translation>Владелец:</translation>
    </message>
    <message>
        <source>N/A</source>
        <translation>Неизвестен</translation>
    </message>
    <message>
        <source>Issuer:</source>
        <translation>Издатель:</translation>
    </message>
    <message>
        <source>Valid from:</source>
        <translation>Действителен с:</translation>
    </message>
    <message>
        <source>N/A </source>
        <translation>Неизвестно</translation>
    </message>
    <message>
        <source>Valid to:</source>
        <translation>Действителен до:</translation>
    </message>
    <message>
        <source>Select certificate</source>
        <translation>Выбрать сертификат</translation>
    </message>
    <message>
        <source>View certificate</source>
        <translation>Просмотреть сертификат</translation>
    </message>
    <message>
        <source>PAB directory</source>
        <translation>Адресная книга</translation>
    </message>
    <message>
        <source>Signature properties</source>
        <translation>Свойства подписи</translation>
    </message>
    <message>
        <source>Attached first</source>
        <translation>Присоединённая первая</translation>
    </message>
    <message>
        <source>Attached second</source>
        <translation>Присоединённая вторая и последующие</translation>
    </message>
    <message>
        <source>Detached</source>
        <translation>Отсоединённая</translation>
    </message>
    <message>
        <source>Signature type:</source>
        <translation>Тип подписи:</translation>
    </message>
    <message>
        <source>Classic</source>
        <translation>Классическая</translation>
    </message>
    <message>
        <source>Enhanced</source>
        <translation>Усовершенствованная</translation>
    </message>
    <message>
        <source>Include signer&apos;s certificate</source>
        <translation>Добавить к подписи используемый сертификат</translation>
    </message>
    <message>
        <source>Recipients</source>
        <translation>Получатели</translation>
    </message>
    <message>
        <source>Current store:</source>
        <translation>Хранилище:</translation>
    </message>
    <message>
        <source>Verify certificate</source>
        <translation>Проверка сертификата</translation>
    </message>
    <message>
        <source>CA certificate</source>
        <translation>Сертификат ЦС</translation>
    </message>
    <message>
        <source>View</source>
        <translation>Просмотреть</translation>
    </message>
    <message>
        <source>Client certificate</source>
        <translation>Сертификат клиента</translation>
    </message>
    <message>
        <source>Verify</source>
        <translation>Проверить</translation>
    </message>
    <message>
        <source>Profile</source>
        <translation>Профиль</translation>
    </message>
    <message>
        <source>Profile settings</source>
        <translation>Профиль</translation>
    </message>
    <message>
        <source>Profile file:</source>
        <translation>Личный сертификат:</translation>
    </message>
    <message>
        <source>PAB directory:</source>
        <translation>Адресная книга:</translation>
    </message>
    <message>
        <source>Change</source>
        <translation>Изменить</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Interface Language</source>
        <translation>Язык интерфейса</translation>
    </message>
    <message>
        <source>English</source>
        <translation>Английский</translation>
    </message>
    <message>
        <source>Russian</source>
        <translation>Русский</translation>
    </message>
    <message>
        <source>Time stamping service address</source>
        <translation>Адрес службы штампов времени</translation>
    </message>
    <message>
        <source>Change...</source>
        <translation>Изменить...</translation>
    </message>
    <message>
        <source>Default OCSP service address</source>
        <translation>Адрес службы OCSP по умолчанию</translation>
    </message>
    <message>
        <source>PKCS#11 providers</source>
        <translation>Библиотеки PKCS#11</translation>
    </message>
    <message>
        <source>Add</source>
        <translation>Добавить</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Применить</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>&amp;Файл</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Справка</translation>
    </message>
    <message>
        <source>E&amp;xit</source>
        <translation>В&amp;ыход</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>&amp;О программе</translation>
    </message>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>Select directory contains your PAB</source>
        <translation>Выберите каталог, содержащий вашу адресную книгу</translation>
    </message>
    <message>
        <source>Certificates (*.der *.cer *.pem *.crt)
All files (*)</source>
        <translation>Сертификаты (*.der *.cer *.pem *.crt)
Все файлы (*)</translation>
    </message>
    <message>
        <source>Select file contains CA certificate</source>
        <translation>Выберите файл, содержащий сертификат ЦС</translation>
    </message>
    <message>
        <source>Select file contains client certificate</source>
        <translation>Выберите файл, содержащий сертификат клиента</translation>
    </message>
    <message>
        <source>Please select output file</source>
        <translation>Пожалуйста, выберите целевой файл</translation>
    </message>
    <message>
        <source>Please select output directory</source>
        <translation>Пожалуйста, выберите целевой каталог</translation>
    </message>
    <message>
        <source>Please select file</source>
        <translation>Пожалуйста, выберите файл для просмотра отчета</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>No certificate available</source>
        <translation>Сертификат недоступен</translation>
    </message>
    <message>
        <source>Certificate selection</source>
        <translation>Выбор сертификата</translation>
    </message>
    <message>
        <source>Certificate files (*.crt *.cer *.pem)
All files (*)</source>
        <translation>Файлы сертификатов (*.crt *.cer *.pem)
Все файлы (*)</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Failed to open file &apos;%1&apos; for reading</source>
        <translation>Ошибка открытия файла &apos;%1&apos; на чтение</translation>
    </message>
    <message>
        <source>Wrong certificate format</source>
        <translation>Неверный формат сертификата</translation>
    </message>
    <message>
        <source>Failed to parse certificate</source>
        <translation>Ошибка разбора сертификата</translation>
    </message>
    <message>
        <source>Failed to open file &apos;%1&apos; for writing</source>
        <translation>Ошибка открытия файла &apos;%1&apos; на запись</translation>
    </message>
    <message>
        <source>Failed to write file &apos;%1&apos;</source>
        <translation>Ошибка записи файла &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Информация</translation>
    </message>
    <message>
        <source>Certificate has been imported successfully</source>
        <translation>Сертификат успешно импортирован</translation>
    </message>
    <message>
        <source>Profile password</source>
        <translation>Пароль ключа ЭП сертификата</translation>
    </message>
    <message>
        <source>Please type profile password</source>
        <translation>Пожалуйста, введите пароль закрытого ключа вашего сертификата</translation>
    </message>
    <message>
        <source>Failed to decrypt profile, probably password is wrong</source>
        <translation>Ошибка расшифровки закрытого ключа, возможно, пароль введен неверно</translation>
    </message>
    <message>
        <source>CA certificate file not selected</source>
        <translation>Не выбран сертификат ЦС</translation>
    </message>
    <message>
        <source>Client certificate file not selected</source>
        <translation>Не выбран сертификат клиента</translation>
    </message>
    <message>
        <source>Certificate has valid signature</source>
        <translation>Сертификат имеет действительную цифровую подпись</translation>
    </message>
    <message>
        <source>Certificate has invalid signature</source>
        <translation>Подпись сертификата недействительна</translation>
    </message>
    <message>
        <source>Please enter TSA address</source>
        <translation>Пожалуйста, введите адрес службы штампов времени</translation>
    </message>
    <message>
        <source>Please enter OCSP address</source>
        <translation>Пожалуйста, введите адрес службы OCSP</translation>
    </message>
    <message>
        <source>Please select PKCS#11 shared library</source>
        <translation>Пожалуйста, выберите библиотеку PKCS#11</translation>
    </message>
    <message>
        <source>PKCS#11 shared library (*.so)
All files (*)</source>
        <translation>Библиотека PKCS#11 (*.so)
Все файлы (*)</translation>
    </message>
    <message>
        <source>Module %1 is not a valid PKCS#11 library</source>
        <translation>Модуль %1 не является библиотекой PKCS#11</translation>
    </message>
    <message>
        <source>No shared library selected</source>
        <translation>Не выбрана библиотека</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Вопрос</translation>
    </message>
    <message>
        <source>Are you sure want to remove library %1 from the list?</source>
        <translation>Вы действительно хотите удалить библиотеку %1 из списка?</translation>
    </message>
    <message>
        <source>PKCS#11 library information</source>
        <translation>Сведения о библиотеке PKCS#11</translation>
    </message>
    <message>
        <source>Library path: %1

%2</source>
        <translation>Путь к библиотеке: %1

%2</translation>
    </message>
    <message>
        <source>Failed to load PKCS#11 library %1</source>
        <translation>Не удалось загрузить библиотеку PKCS#11 %1</translation>
    </message>
    <message>
        <source>Product name: Velumark
</source>
        <translation>Наименование продукта: Velumark
</translation>
    </message>
    <message>
        <source>All rights reserved.</source>
        <translation>Все права защищены.</translation>
    </message>
    <message>
        <source>Velumark version info: %1
</source>
        <translation>Версия Velumark: %1
</translation>
    </message>
    <message>
        <source>Qt version: %1</source>
        <translation>Версия Qt: %1</translation>
    </message>
    <message>
        <source>OpenSSL version: %1</source>
        <translation>Версия OpenSSL: %1</translation>
    </message>
    <message>
        <source>Are you sure want to exit Velumark?</source>
        <translation>Вы действительно хотите выйти из Velumark?</translation>
    </message>
    <message>
        <source>&apos;%1&apos; changed during the run: not processed</source>
        <translation>&apos;%1&apos; изменён во время операции: не обработан</translation>
    </message>
    <message>
        <source>&apos;%1&apos; is neither a directory nor a file</source>
        <translation>&apos;%1&apos; не является ни каталогом, ни файлом</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Все файлы (*)</translation>
    </message>
    <message>
        <source>Are you sure want to %1 this file?</source>
        <translation>Вы действительно хотите %1 этот файл?</translation>
    </message>
    <message>
        <source>Cancelled by user</source>
        <translation>Операция отменена пользователем</translation>
    </message>
    <message>
        <source>Certificate expired</source>
        <translation>Сертификат просрочен</translation>
    </message>
    <message>
        <source>Certificate is not valid yet</source>
        <translation>Срок действия сертификата еще не начался</translation>
    </message>
    <message>
        <source>Content not saved: the signature is not valid</source>
        <translation>Содержимое не сохранено: подпись недействительна</translation>
    </message>
    <message>
        <source>Content not saved to &apos;%1&apos;</source>
        <translation>Содержимое не сохранено в &apos;%1&apos;</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; not processed: the operation was cancelled</source>
        <translation>Файл &apos;%1&apos; не обработан: операция отменена</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; skipped: cancelled by user</source>
        <translation>Файл &apos;%1&apos; пропущен: операция отменена пользователем</translation>
    </message>
    <message>
        <source>Folder &apos;%1&apos; holds no files</source>
        <translation>Каталог &apos;%1&apos; не содержит файлов</translation>
    </message>
    <message>
        <source>The operation was cancelled: %1 file(s) not processed</source>
        <translation>Операция отменена: не обработано файлов: %1</translation>
    </message>
    <message>
        <source>Directory</source>
        <translation>Каталог</translation>
    </message>
    <message>
        <source>Enter your profile password:</source>
        <translation>Введите пароль ключа ЭП вашего сертификата:</translation>
    </message>
    <message>
        <source>Failed to load file &apos;%1&apos;</source>
        <translation>Не удалось загрузить файл &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Failed to load original data file &apos;%1&apos;</source>
        <translation>Не удалось загрузить файл с исходными данными &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Failed to save file &apos;%1&apos;</source>
        <translation>Ошибка сохранения файла &apos;%1&apos;</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; loaded successfully</source>
        <translation>Файл &apos;%1&apos; успешно загружен</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; saved successfully</source>
        <translation>Файл &apos;%1&apos; успешно сохранён</translation>
    </message>
    <message>
        <source>File(s)</source>
        <translation>Файл(ы)</translation>
    </message>
    <message>
        <source>No files selected</source>
        <translation>Не выбраны файлы</translation>
    </message>
    <message>
        <source>No signer&apos;s certificate selected</source>
        <translation>Не выбран сертификат для создания ЭЦП</translation>
    </message>
    <message>
        <source>Original data file &apos;%1&apos; loaded successfully</source>
        <translation>Файл с исходными данными &apos;%1&apos; успешно загружен</translation>
    </message>
    <message>
        <source>Original data file not specified</source>
        <translation>Не задан файл с исходными данными</translation>
    </message>
    <message>
        <source>Please select directory to be %1</source>
        <translation>Пожалуйста, выберите каталог для %1</translation>
    </message>
    <message>
        <source>Please select files to be %1</source>
        <translation>Пожалуйста, выберите файлы для %1</translation>
    </message>
    <message>
        <source>Please select object to be %1</source>
        <translation>Пожалуйста, выберите объект для %1</translation>
    </message>
    <message>
        <source>Please select original file for %1</source>
        <translation>Пожалуйста, выберите файл с исходными данными для &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Please select recipient&apos;s certificate</source>
        <translation>Пожалуйста, выберите сертификат получателя</translation>
    </message>
    <message>
        <source>Processing %1 (%2 of %3)</source>
        <translation>Обработка %1 (%2 из %3)</translation>
    </message>
    <message>
        <source>Wait until the operation ends</source>
        <translation>Дождитесь окончания операции</translation>
    </message>
    <message>
        <source>decrypted</source>
        <translation>расшифровки</translation>
    </message>
    <message>
        <source>encrypt</source>
        <translation>зашифровать</translation>
    </message>
    <message>
        <source>encrypted</source>
        <translation>зашифровки</translation>
    </message>
    <message>
        <source>sign</source>
        <translation>подписать</translation>
    </message>
    <message>
        <source>signed</source>
        <translation>подписания</translation>
    </message>
    <message>
        <source>verified</source>
        <translation>проверки подписи</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; could not be processed</source>
        <translation>Файл &apos;%1&apos; не удалось обработать</translation>
    </message>
    <message>
        <source>Original data file &apos;%1&apos; is a link or changed during the run: not read</source>
        <translation>Файл с исходными данными &apos;%1&apos; является ссылкой или изменён во время операции: не прочитан</translation>
    </message>
    <message>
        <source>Not enough memory to process file &apos;%1&apos;</source>
        <translation>Недостаточно памяти для обработки файла &apos;%1&apos;</translation>
    </message>
    <message>
        <source>The operation could not be started (not enough memory)</source>
        <translation>Операцию не удалось начать (недостаточно памяти)</translation>
    </message>
</context>
<context>
    <name>PKCS11_Wrapper</name>
    <message>
        <source>Cryptoki version: %1.%2
Manufacturer: %3
Library: %4 (%5.%6)
</source>
        <translation>Версия Cryptoki: %1.%2
Производитель: %3
Библиотека: %4 (%5.%6)
</translation>
    </message>
</context>
<context>
    <name>Prompts</name>
    <message>
        <source>Key container PIN</source>
        <translation>PIN-код контейнера ключа</translation>
    </message>
    <message>
        <source>Enter the PIN of the key container</source>
        <translation>Введите PIN-код контейнера ключа</translation>
    </message>
    <message>
        <source>New key container PIN</source>
        <translation>PIN-код нового контейнера ключа</translation>
    </message>
    <message>
        <source>Enter a PIN for the new key container</source>
        <translation>Задайте PIN-код нового контейнера ключа</translation>
    </message>
    <message>
        <source>Select Certificate</source>
        <translation>Выбор сертификата</translation>
    </message>
    <message>
        <source>Select a certificate</source>
        <translation>Выберите сертификат</translation>
    </message>
    <message>
        <source>Container: %1</source>
        <translation>Контейнер: %1</translation>
    </message>
    <message>
        <source>Certificate: %1</source>
        <translation>Сертификат: %1</translation>
    </message>
    <message>
        <source>The PIN or password entered before was wrong</source>
        <translation>Введённый ранее PIN-код или пароль неверен</translation>
    </message>
</context>
<context>
    <name>ProxyLoginDialog</name>
    <message>
        <source>Proxy authentication</source>
        <translation>Аутентификация на прокси-сервере</translation>
    </message>
    <message>
        <source>The proxy %1 asks for a login.</source>
        <translation>Прокси-сервер %1 запрашивает имя пользователя и пароль.</translation>
    </message>
    <message>
        <source>Login:</source>
        <translation>Имя пользователя:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Пароль:</translation>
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
</TS>
