// Release notes in the languages other than English, 0.7.2 down to 0.5.1.
// A language or version missing here falls back to the English notes.
import type { NotesTable } from './releaseNotes';

export const translatedReleaseNotes: Readonly<Record<string, NotesTable>> = Object.freeze({
  ar: {
    '0.7.2': [
      "قواعد مقترحة — يلاحظ Quarrin كيف ترتّب ملفاتك بالفعل ويقترح قواعد جاهزة تناسب عاداتك.",
      "يمكن لإجراء «تشغيل برنامج نصي» التقاط مخرجاته — استخدم ما يطبعه البرنامج ورمز خروجه في خطوات القاعدة التالية.",
      "القواعد الأكثر نشاطًا تتبع إعادة التسمية — تحتفظ القاعدة المعاد تسميتها بمكانها وأرقامها في لوحة المعلومات."
    ],
    '0.7.1': [
      "الكتابة فوق ملف لم تعد تحذفه — يذهب الملف المعترض إلى سلة مهملات Quarrin ويمكن التراجع عن التغيير.",
      "تحديثات أكثر سلاسة — يُوقف المحرك وتُنسخ بياناتك احتياطيًا قبل تثبيت أي تحديث.",
      "النسخ إلى الحافظة يعمل بشكل موثوق، وللصور أيضًا.",
      "لم يعد من الممكن تصغير النافذة إلى ما دون حجمها الأدنى.",
      "إصلاحات صغيرة في كل مكان."
    ],
    '0.7.0': [
      "محرر قواعد مُجدَّد — أربع علامات تبويب: متى، وإذا، ونفِّذ، والخيارات.",
      "الشروط كأزرار تصفية — اقرأ كل شرط وعدّله كعبارة قصيرة.",
      "إجراءات خطوة بخطوة — تعمل بالترتيب، وتعمل كل خطوة على الملف الذي تركته الخطوة السابقة.",
      "خيار عند تعارض الأسماء لكل إجراء — إعادة التسمية أو الكتابة فوقه أو التخطي.",
      "جداول زمنية وساعات هادئة — شغّل القاعدة كل بضع دقائق أو ساعات وقيّدها بالأوقات التي تختارها.",
      "التقاط أجزاء من اسم الملف — أعد استخدام الأجزاء التي وجدها النمط في الوجهة.",
      "نسخ مسار الملف إلى الحافظة.",
      "وسوم ملفات أصلية — وسوم يفهمها مدير الملفات والبحث.",
      "مساعدة موسّعة داخل التطبيق قابلة للبحث."
    ],
    '0.6.1': [
      "وسوم ملفات أصلية — يكتب Quarrin الآن وسومًا يستطيع مدير ملفاتك قراءتها.",
      "الوسم متوقف مؤقتًا على Windows."
    ],
    '0.6.0': [
      "مجموعات قواعد أبسط — اسحب قاعدة إلى مجموعة جديدة لإنشائها.",
      "نصائح «هل تعلم؟» — نصيحة قصيرة كلما فُتح Quarrin (يمكن إيقافها من الإعدادات).",
      "وصفات أوضح في المعرض.",
      "قائمة على أيقونة شريط القوائم في macOS.",
      "ملاحظات الإصدار بلغتك.",
      "شريط جانبي ولوحة معلومات بحلة جديدة."
    ],
    '0.5.1': [
      "لم يعد الوسم يكتب فوق الوسوم التي أضافتها قاعدة أخرى."
    ]
  },
  bn: {
    '0.7.2': [
      "প্রস্তাবিত নিয়ম — Quarrin দেখে আপনি ফাইল কীভাবে গুছিয়ে রাখেন এবং আপনার অভ্যাস অনুযায়ী তৈরি নিয়ম প্রস্তাব করে।",
      "“স্ক্রিপ্ট চালান” তার আউটপুট ধরতে পারে — স্ক্রিপ্ট যা ছাপে আর তার এক্সিট কোড নিয়মের পরের ধাপে ব্যবহার করুন।",
      "শীর্ষ নিয়ম নাম বদল অনুসরণ করে — নতুন নামের নিয়ম ড্যাশবোর্ডে তার জায়গা ও সংখ্যা ধরে রাখে।"
    ],
    '0.7.1': [
      "ওভাররাইট করলে আর ফাইল মুছে যায় না — পথের ফাইলটি Quarrin-এর ট্র্যাশে যায় এবং পরিবর্তন ফিরিয়ে নেওয়া যায়।",
      "মসৃণ আপডেট — আপডেট ইনস্টলের আগে ইঞ্জিন থামানো হয় এবং আপনার ডেটার ব্যাকআপ নেওয়া হয়।",
      "ক্লিপবোর্ডে কপি নির্ভরযোগ্যভাবে কাজ করে, ছবির ক্ষেত্রেও।",
      "জানালাটি আর তার ন্যূনতম আকারের চেয়ে ছোট করা যায় না।",
      "সব জায়গায় ছোটখাটো সংশোধন।"
    ],
    '0.7.0': [
      "নতুন নিয়ম সম্পাদক — চারটি ট্যাব: কখন, যদি, করুন এবং বিকল্প।",
      "ফিল্টার পিল হিসেবে শর্ত — প্রতিটি শর্ত ছোট বাক্যের মতো পড়ুন ও সম্পাদনা করুন।",
      "ধাপে ধাপে কাজ — ক্রমানুসারে চলে, আর প্রতিটি ধাপ আগের ধাপের রেখে যাওয়া ফাইলে কাজ করে।",
      "প্রতিটি কাজে নামের সংঘাতে পছন্দ — নাম বদলান, ওভাররাইট করুন বা এড়িয়ে যান।",
      "সময়সূচি ও নীরব সময় — কয়েক মিনিট বা ঘণ্টা পরপর নিয়ম চালান এবং আপনার বেছে নেওয়া সময়ে সীমিত রাখুন।",
      "ফাইলের নামের অংশ ধরা — প্যাটার্নে পাওয়া অংশ গন্তব্যে আবার ব্যবহার করুন।",
      "ফাইলের পাথ ক্লিপবোর্ডে কপি করুন।",
      "নেটিভ ফাইল ট্যাগ — এমন ট্যাগ যা ফাইল ম্যানেজার ও সার্চ বোঝে।",
      "অ্যাপের ভেতরে আরও বিস্তৃত, খোঁজা যায় এমন সাহায্য।"
    ],
    '0.6.1': [
      "নেটিভ ফাইল ট্যাগ — Quarrin এখন এমন ট্যাগ লেখে যা আপনার ফাইল ম্যানেজার পড়তে পারে।",
      "Windows-এ ট্যাগ দেওয়া আপাতত বন্ধ আছে।"
    ],
    '0.6.0': [
      "সহজ নিয়ম গ্রুপ — নতুন গ্রুপ শুরু করতে একটি নিয়ম টেনে তার ওপর ছাড়ুন।",
      "“আপনি কি জানেন?” টিপস — Quarrin খোলার প্রতিবার একটি ছোট টিপ (সেটিংসে বন্ধ করা যায়)।",
      "গ্যালারির আরও পরিষ্কার রেসিপি।",
      "macOS মেনু বার আইকনে একটি মেনু।",
      "আপনার ভাষায় রিলিজ নোট।",
      "নতুন সাজের সাইডবার ও ড্যাশবোর্ড।"
    ],
    '0.5.1': [
      "ট্যাগ দেওয়া আর অন্য নিয়মের যোগ করা ট্যাগ মুছে দেয় না।"
    ]
  },
  de: {
    '0.7.2': [
      'Vorgeschlagene Regeln — Quarrin sieht sich an, wie du Dateien bereits ablegst, und schlägt passende fertige Regeln vor.',
      '„Skript ausführen“ kann seine Ausgabe erfassen — nutze Ausgabe und Exit-Code in den späteren Schritten der Regel.',
      '„Top-Regeln“ folgt Umbenennungen — eine umbenannte Regel behält ihren Platz und ihre Zahlen im Dashboard.'
    ],
    '0.7.1': [
      'Überschreiben löscht keine Datei mehr — die Datei, die im Weg war, landet im Papierkorb von Quarrin und lässt sich zurückholen.',
      'Reibungslosere Updates — die Engine wird angehalten und deine Daten werden gesichert, bevor ein Update installiert wird.',
      'Kopieren in die Zwischenablage funktioniert zuverlässig, auch für Bilder.',
      'Das Fenster lässt sich nicht mehr unter seine Mindestgröße verkleinern.',
      'Kleine Korrekturen überall.'
    ],
    '0.7.0': [
      'Ein neu gestalteter Regeleditor — vier Reiter: Wann, Wenn, Tun und Optionen.',
      'Bedingungen als Filter-Pillen — jede Bedingung liest und bearbeitest du als kurzen Satz.',
      'Aktionen Schritt für Schritt — sie laufen der Reihe nach, und jeder Schritt arbeitet mit der Datei, die der vorige hinterlassen hat.',
      'Bei Namenskonflikten für jede Aktion wählbar — umbenennen, überschreiben oder überspringen.',
      'Zeitpläne und Ruhezeiten — führe eine Regel alle paar Minuten oder Stunden aus und beschränke sie auf deine Zeiten.',
      'Teile eines Dateinamens erfassen — verwende per Muster gefundene Teile im Ziel.',
      'Den Pfad einer Datei in die Zwischenablage kopieren.',
      'Native Datei-Tags — Tags, die Dateimanager und Suche verstehen.',
      'Eine erweiterte, durchsuchbare Hilfe in der App.'
    ],
    '0.6.1': ['Native Datei-Tags — Quarrin schreibt jetzt Tags, die dein Dateimanager lesen kann.', 'Tags sind unter Windows vorerst pausiert.'],
    '0.6.0': [
      'Einfachere Regelgruppen — zieh eine Regel auf eine neue Gruppe, um eine anzulegen.',
      'Wusstest-du-schon-Tipps — ein kurzer Tipp bei jedem Start (in den Einstellungen abschaltbar).',
      'Klarere Rezepte in der Galerie.',
      'Ein Menü am Symbol in der macOS-Menüleiste.',
      'Versionshinweise in deiner Sprache.',
      'Eine aufgefrischte Seitenleiste und ein neues Dashboard.'
    ],
    '0.5.1': ['Tags überschreiben nicht mehr die Tags, die eine andere Regel gesetzt hat.']
  },
  es: {
    '0.7.2': [
      "Reglas sugeridas — Quarrin observa cómo ya organizas tus archivos y te ofrece reglas listas que siguen tus costumbres.",
      "«Ejecutar un script» puede capturar su salida — usa lo que imprime el script y su código de salida en los pasos siguientes de la regla.",
      "Las reglas principales siguen los cambios de nombre — una regla renombrada conserva su lugar y sus cifras en el panel."
    ],
    '0.7.1': [
      "Sobrescribir un archivo ya no lo borra — el archivo que estorbaba va a la papelera de Quarrin y el cambio se puede deshacer.",
      "Actualizaciones más fluidas — el motor se detiene y tus datos se respaldan antes de instalar una actualización.",
      "Copiar al portapapeles funciona de forma fiable, también con imágenes.",
      "La ventana ya no puede reducirse por debajo de su tamaño mínimo.",
      "Pequeñas correcciones en todas partes."
    ],
    '0.7.0': [
      "Un editor de reglas renovado — cuatro pestañas: Cuándo, Si, Hacer y Opciones.",
      "Condiciones como píldoras de filtro — lee y edita cada condición como una frase corta.",
      "Acciones paso a paso — se ejecutan en orden y cada paso trabaja con el archivo que dejó el anterior.",
      "Una opción ante conflictos de nombre en cada acción — renombrar, sobrescribir u omitir.",
      "Horarios y horas de silencio — ejecuta una regla cada pocos minutos u horas y limítala a los momentos que elijas.",
      "Capturar partes de un nombre de archivo — reutiliza en el destino las partes encontradas por un patrón.",
      "Copiar la ruta de un archivo al portapapeles.",
      "Etiquetas de archivo nativas — etiquetas que entienden tu gestor de archivos y la búsqueda.",
      "Una ayuda integrada más amplia y con búsqueda."
    ],
    '0.6.1': [
      "Etiquetas de archivo nativas — Quarrin ahora escribe etiquetas que tu gestor de archivos puede leer.",
      "El etiquetado queda en pausa en Windows por ahora."
    ],
    '0.6.0': [
      "Grupos de reglas más sencillos — arrastra una regla a un grupo nuevo para crearlo.",
      "Consejos «¿Sabías que…?» — un consejo breve cada vez que se abre Quarrin (se pueden desactivar en Ajustes).",
      "Recetas de la galería más claras.",
      "Un menú en el icono de la barra de menús de macOS.",
      "Notas de la versión en tu idioma.",
      "Una barra lateral y un panel renovados."
    ],
    '0.5.1': [
      "El etiquetado ya no sobrescribe las etiquetas que añadió otra regla."
    ]
  },
  fa: {
    '0.7.2': [
      "قانون‌های پیشنهادی — Quarrin می‌بیند فایل‌هایتان را چطور مرتب می‌کنید و قانون‌های آماده‌ای مطابق عادت‌هایتان پیشنهاد می‌دهد.",
      "«اجرای اسکریپت» می‌تواند خروجی را بگیرد — آنچه اسکریپت چاپ می‌کند و کد خروجش را در گام‌های بعدی قانون به کار ببرید.",
      "قانون‌های برتر تغییر نام را دنبال می‌کنند — قانونِ تغییرنام‌یافته جایگاه و آمارش را در داشبورد حفظ می‌کند."
    ],
    '0.7.1': [
      "بازنویسی دیگر فایل را حذف نمی‌کند — فایلی که سر راه بود به سطل زبالهٔ Quarrin می‌رود و تغییر قابل برگشت است.",
      "به‌روزرسانی روان‌تر — پیش از نصب به‌روزرسانی، موتور متوقف و از داده‌هایتان پشتیبان گرفته می‌شود.",
      "کپی در کلیپ‌بورد، حتی برای تصویرها، به‌درستی کار می‌کند.",
      "پنجره دیگر کوچک‌تر از اندازهٔ کمینه‌اش نمی‌شود.",
      "اصلاحات کوچک در همه‌جا."
    ],
    '0.7.0': [
      "ویرایشگر قانون از نو — چهار زبانه: کی، اگر، انجام بده و گزینه‌ها.",
      "شرط‌ها به شکل برچسب‌های فیلتر — هر شرط را مثل یک عبارت کوتاه بخوانید و ویرایش کنید.",
      "کنش‌های گام‌به‌گام — به ترتیب اجرا می‌شوند و هر گام روی فایلی کار می‌کند که گام قبلی به جا گذاشته است.",
      "انتخاب هنگام تداخل نام برای هر کنش — تغییر نام، بازنویسی یا رد کردن.",
      "زمان‌بندی و ساعت‌های آرام — قانون را هر چند دقیقه یا ساعت اجرا کنید و به زمان‌های دلخواه محدودش کنید.",
      "گرفتن بخش‌هایی از نام فایل — بخش‌هایی را که الگو پیدا کرده در مقصد دوباره به کار ببرید.",
      "کپی مسیر فایل در کلیپ‌بورد.",
      "برچسب‌های بومی فایل — برچسب‌هایی که مدیر فایل و جست‌وجو می‌فهمند.",
      "راهنمای گسترده‌تر و قابل جست‌وجو درون برنامه."
    ],
    '0.6.1': [
      "برچسب‌های بومی فایل — Quarrin اکنون برچسب‌هایی می‌نویسد که مدیر فایلتان می‌تواند بخواند.",
      "برچسب‌گذاری فعلاً در Windows متوقف است."
    ],
    '0.6.0': [
      "گروه‌های قانون ساده‌تر — برای ساختن گروه، قانونی را روی گروه تازه بکشید.",
      "نکته‌های «می‌دانستید؟» — هر بار که Quarrin باز می‌شود یک نکتهٔ کوتاه (در تنظیمات خاموش‌شدنی است).",
      "دستورهای روشن‌تر در گالری.",
      "منویی روی نماد نوار منوی macOS.",
      "یادداشت‌های انتشار به زبان شما.",
      "نوار کناری و داشبورد تازه."
    ],
    '0.5.1': [
      "برچسب‌گذاری دیگر برچسب‌هایی را که قانون دیگری افزوده بازنویسی نمی‌کند."
    ]
  },
  fr: {
    '0.7.2': [
      "Règles suggérées — Quarrin observe comment vous rangez déjà vos fichiers et propose des règles prêtes à l’emploi qui suivent vos habitudes.",
      "« Exécuter un script » peut capturer sa sortie — utilisez ce que le script affiche et son code de sortie dans les étapes suivantes de la règle.",
      "Les règles les plus actives suivent les renommages — une règle renommée garde sa place et ses chiffres dans le tableau de bord."
    ],
    '0.7.1': [
      "Écraser un fichier ne le supprime plus — le fichier qui gênait part dans la corbeille de Quarrin, et le changement peut être annulé.",
      "Des mises à jour plus fluides — le moteur est arrêté et vos données sauvegardées avant l’installation d’une mise à jour.",
      "La copie dans le presse-papiers fonctionne de façon fiable, y compris pour les images.",
      "La fenêtre ne peut plus être réduite en dessous de sa taille minimale.",
      "Petites corrections un peu partout."
    ],
    '0.7.0': [
      "Un éditeur de règles repensé — quatre onglets : Quand, Si, Faire et Options.",
      "Les conditions en pastilles de filtre — lisez et modifiez chaque condition comme une courte phrase.",
      "Des actions étape par étape — elles s’exécutent dans l’ordre, et chaque étape travaille sur le fichier laissé par la précédente.",
      "Un choix en cas de conflit de nom sur chaque action — renommer, écraser ou ignorer.",
      "Planifications et heures calmes — lancez une règle toutes les quelques minutes ou heures, et limitez-la aux moments choisis.",
      "Capturer des parties d’un nom de fichier — réutilisez dans la destination les morceaux trouvés par un motif.",
      "Copier le chemin d’un fichier dans le presse-papiers.",
      "Étiquettes de fichiers natives — des étiquettes que votre gestionnaire de fichiers et la recherche comprennent.",
      "Une aide intégrée enrichie, consultable par recherche."
    ],
    '0.6.1': [
      "Étiquettes de fichiers natives — Quarrin écrit désormais des étiquettes lisibles par votre gestionnaire de fichiers.",
      "L’étiquetage est suspendu sous Windows pour le moment."
    ],
    '0.6.0': [
      "Des groupes de règles plus simples — glissez une règle sur un nouveau groupe pour en créer un.",
      "Des astuces « Le saviez-vous ? » — une courte astuce à chaque ouverture de Quarrin (désactivable dans les Réglages).",
      "Des recettes de galerie plus claires.",
      "Un menu sur l’icône de la barre des menus de macOS.",
      "Les notes de version dans votre langue.",
      "Une barre latérale et un tableau de bord rafraîchis."
    ],
    '0.5.1': [
      "L’étiquetage n’écrase plus les étiquettes ajoutées par une autre règle."
    ]
  },
  ha: {
    '0.7.2': [
      "Dokokin da aka ba da shawara — Quarrin na duba yadda kake tsara fayiloli kuma yana ba da dokoki da suka dace da dabi’unka.",
      "“Gudanar da rubutun umarni” na iya kama fitarwarsa — yi amfani da abin da rubutun ya buga da lambar fitarsa a matakan doka na gaba.",
      "Manyan dokoki suna bin canjin suna — doka da aka canza wa suna tana riƙe matsayinta da lambobinta a dashbod."
    ],
    '0.7.1': [
      "Rubuta kan fayil ba ya sake share shi — fayil ɗin da ke kan hanya yana shiga kwandon shara na Quarrin, kuma ana iya soke canjin.",
      "Sabuntawa mai sauƙi — ana dakatar da injin kuma a adana bayananka kafin a shigar da sabuntawa.",
      "Kwafi zuwa allon rubutu yana aiki yadda ya kamata, har da hotuna.",
      "Ba za a iya rage taga ƙasa da mafi ƙanƙantar girmanta ba.",
      "Ƙananan gyare-gyare a wurare da dama."
    ],
    '0.7.0': [
      "Sabon editan doka — shafuka huɗu: Yaushe, Idan, Yi da Zaɓuɓɓuka.",
      "Sharuɗɗa a matsayin alamun tacewa — karanta ka gyara kowane sharaɗi kamar gajeriyar jumla.",
      "Ayyuka mataki-mataki — suna gudana a jere, kuma kowane mataki yana aiki da fayil ɗin da na baya ya bari.",
      "Zaɓi lokacin da suna ya yi karo a kowane aiki — canja suna, rubuta a kai ko tsallake.",
      "Jadawali da lokutan shiru — gudanar da doka bayan ’yan mintuna ko awanni, ka iyakance ta ga lokutan da ka zaɓa.",
      "Kama sassan sunan fayil — sake amfani da sassan da tsari ya samo a wurin da za a kai.",
      "Kwafi hanyar fayil zuwa allon rubutu.",
      "Alamomin fayil na asali — alamomin da manajan fayil da bincike ke fahimta.",
      "Ƙarin taimako a cikin manhaja wanda za a iya bincika."
    ],
    '0.6.1': [
      "Alamomin fayil na asali — Quarrin yanzu yana rubuta alamomin da manajan fayil ɗinka zai iya karantawa.",
      "An dakatar da sanya alamomi a Windows a yanzu."
    ],
    '0.6.0': [
      "Ƙungiyoyin doka masu sauƙi — ja doka zuwa sabuwar ƙungiya don fara ɗaya.",
      "Shawarwari na “Ka sani?” — gajeriyar shawara duk lokacin da Quarrin ya buɗe (za a iya kashe su a Saituna).",
      "Girke-girken gidan hoto masu bayyana sosai.",
      "Menu a kan alamar sandar menu ta macOS.",
      "Bayanan fitarwa a cikin harshenka.",
      "Sabon gefen mashaya da dashbod."
    ],
    '0.5.1': [
      "Sanya alamomi ba ya sake rubuta kan alamomin da wata doka ta ƙara."
    ]
  },
  hi: {
    '0.7.2': [
      "सुझाए गए नियम — Quarrin देखता है कि आप फ़ाइलें कैसे रखते हैं और आपकी आदतों से मेल खाते तैयार नियम सुझाता है।",
      "“स्क्रिप्ट चलाएँ” अपना आउटपुट पकड़ सकता है — स्क्रिप्ट जो छापे और उसका एग्ज़िट कोड नियम के अगले चरणों में इस्तेमाल करें।",
      "शीर्ष नियम नाम बदलने के साथ चलते हैं — नाम बदला गया नियम डैशबोर्ड पर अपनी जगह और आँकड़े बनाए रखता है।"
    ],
    '0.7.1': [
      "ओवरराइट करने से अब फ़ाइल मिटती नहीं — रास्ते की फ़ाइल Quarrin के ट्रैश में जाती है और बदलाव पूर्ववत किया जा सकता है।",
      "आसान अपडेट — अपडेट इंस्टॉल होने से पहले इंजन रोका जाता है और आपके डेटा का बैकअप लिया जाता है।",
      "क्लिपबोर्ड पर कॉपी भरोसेमंद ढंग से काम करती है, चित्रों के लिए भी।",
      "विंडो को अब उसके न्यूनतम आकार से छोटा नहीं किया जा सकता।",
      "हर जगह छोटे सुधार।"
    ],
    '0.7.0': [
      "नया नियम संपादक — चार टैब: कब, अगर, करें और विकल्प।",
      "फ़िल्टर पिल के रूप में शर्तें — हर शर्त को छोटे वाक्य की तरह पढ़ें और बदलें।",
      "चरण-दर-चरण क्रियाएँ — क्रम से चलती हैं, और हर चरण पिछले चरण की छोड़ी फ़ाइल पर काम करता है।",
      "हर क्रिया पर नाम टकराने पर विकल्प — नाम बदलें, ओवरराइट करें या छोड़ दें।",
      "शेड्यूल और शांत घंटे — नियम को हर कुछ मिनट या घंटे चलाएँ और अपने चुने समय तक सीमित रखें।",
      "फ़ाइल नाम के हिस्से पकड़ना — पैटर्न से मिले हिस्सों को गंतव्य में फिर इस्तेमाल करें।",
      "फ़ाइल का पाथ क्लिपबोर्ड पर कॉपी करें।",
      "नेटिव फ़ाइल टैग — ऐसे टैग जिन्हें फ़ाइल मैनेजर और खोज समझते हैं।",
      "ऐप में विस्तृत और खोजने योग्य सहायता।"
    ],
    '0.6.1': [
      "नेटिव फ़ाइल टैग — Quarrin अब ऐसे टैग लिखता है जिन्हें आपका फ़ाइल मैनेजर पढ़ सकता है।",
      "Windows पर टैग लगाना फ़िलहाल रोका गया है।"
    ],
    '0.6.0': [
      "आसान नियम समूह — नया समूह बनाने के लिए नियम को उस पर खींचें।",
      "“क्या आप जानते हैं?” सुझाव — हर बार Quarrin खुलने पर एक छोटा सुझाव (सेटिंग्स में बंद किया जा सकता है)।",
      "गैलरी की अधिक स्पष्ट रेसिपी।",
      "macOS मेनू बार आइकन पर एक मेनू।",
      "आपकी भाषा में रिलीज़ नोट्स।",
      "नया साइडबार और डैशबोर्ड।"
    ],
    '0.5.1': [
      "टैग लगाना अब किसी दूसरे नियम के जोड़े गए टैग नहीं मिटाता।"
    ]
  },
  hu: {
    '0.7.2': [
      "Javasolt szabályok — a Quarrin megnézi, hogyan rendezed már a fájljaidat, és a szokásaidhoz illő kész szabályokat ajánl.",
      "A „Szkript futtatása” rögzítheti a kimenetet — a szkript kiírását és kilépési kódját a szabály későbbi lépései használhatják.",
      "A legaktívabb szabályok követik az átnevezést — egy átnevezett szabály megtartja helyét és számait az irányítópulton."
    ],
    '0.7.1': [
      "A felülírás már nem törli a fájlt — az útban lévő fájl a Quarrin kukájába kerül, és a változás visszavonható.",
      "Gördülékenyebb frissítések — a motor leáll, az adataidról pedig mentés készül, mielőtt egy frissítés települ.",
      "A vágólapra másolás megbízhatóan működik, képeknél is.",
      "Az ablak már nem zsugorítható a legkisebb mérete alá.",
      "Apró javítások mindenütt."
    ],
    '0.7.0': [
      "Megújult szabályszerkesztő — négy lap: Mikor, Ha, Tedd és Beállítások.",
      "Feltételek szűrőcímkékként — minden feltételt rövid mondatként olvashatsz és szerkeszthetsz.",
      "Lépésenkénti műveletek — sorban futnak, és minden lépés az előző által hagyott fájllal dolgozik.",
      "Névütközéskor választás minden műveletnél — átnevezés, felülírás vagy kihagyás.",
      "Ütemezés és csendes órák — futtass egy szabályt néhány percenként vagy óránként, és korlátozd a választott időkre.",
      "Fájlnévrészek rögzítése — a minta által talált részeket a célhelyen is felhasználhatod.",
      "Egy fájl útvonalának másolása a vágólapra.",
      "Natív fájlcímkék — a fájlkezelő és a keresés által értett címkék.",
      "Bővített, kereshető súgó az alkalmazásban."
    ],
    '0.6.1': [
      "Natív fájlcímkék — a Quarrin mostantól a fájlkezelő által olvasható címkéket ír.",
      "A címkézés Windowson egyelőre szünetel."
    ],
    '0.6.0': [
      "Egyszerűbb szabálycsoportok — húzz egy szabályt egy új csoportra a létrehozásához.",
      "„Tudtad?” tippek — egy rövid tipp a Quarrin minden indításakor (a Beállításokban kikapcsolható).",
      "Áttekinthetőbb receptek a galériában.",
      "Menü a macOS menüsorának ikonján.",
      "Kiadási megjegyzések a saját nyelveden.",
      "Felfrissített oldalsáv és irányítópult."
    ],
    '0.5.1': [
      "A címkézés már nem írja felül a más szabály által hozzáadott címkéket."
    ]
  },
  id: {
    '0.7.2': [
      "Aturan yang disarankan — Quarrin melihat cara Anda menyimpan file dan menawarkan aturan siap pakai yang sesuai kebiasaan Anda.",
      "“Jalankan skrip” dapat menangkap keluarannya — gunakan apa yang dicetak skrip dan kode keluarnya di langkah aturan berikutnya.",
      "Aturan teratas mengikuti penggantian nama — aturan yang diganti namanya tetap di tempatnya dengan angkanya di dasbor."
    ],
    '0.7.1': [
      "Menimpa file tidak lagi menghapusnya — file yang menghalangi masuk ke tempat sampah Quarrin dan perubahannya bisa dibatalkan.",
      "Pembaruan lebih mulus — mesin dihentikan dan data Anda dicadangkan sebelum pembaruan dipasang.",
      "Menyalin ke papan klip bekerja dengan andal, termasuk untuk gambar.",
      "Jendela tidak bisa lagi dikecilkan di bawah ukuran minimumnya.",
      "Perbaikan kecil di mana-mana."
    ],
    '0.7.0': [
      "Editor aturan yang diperbarui — empat tab: Kapan, Jika, Lakukan, dan Opsi.",
      "Kondisi sebagai label filter — baca dan ubah setiap kondisi seperti kalimat pendek.",
      "Tindakan langkah demi langkah — berjalan berurutan, dan setiap langkah bekerja pada file yang ditinggalkan langkah sebelumnya.",
      "Pilihan saat nama bentrok di setiap tindakan — ganti nama, timpa, atau lewati.",
      "Jadwal dan jam tenang — jalankan aturan setiap beberapa menit atau jam, dan batasi pada waktu pilihan Anda.",
      "Menangkap bagian nama file — gunakan kembali bagian yang ditemukan pola di tujuan.",
      "Menyalin jalur file ke papan klip.",
      "Tag file bawaan — tag yang dipahami pengelola file dan pencarian Anda.",
      "Bantuan dalam aplikasi yang lebih lengkap dan bisa dicari."
    ],
    '0.6.1': [
      "Tag file bawaan — Quarrin kini menulis tag yang dapat dibaca pengelola file Anda.",
      "Pemberian tag dijeda di Windows untuk sementara."
    ],
    '0.6.0': [
      "Grup aturan lebih sederhana — seret aturan ke grup baru untuk membuatnya.",
      "Tips “Tahukah Anda?” — tips singkat setiap kali Quarrin dibuka (bisa dimatikan di Pengaturan).",
      "Resep galeri yang lebih jelas.",
      "Menu pada ikon bilah menu macOS.",
      "Catatan rilis dalam bahasa Anda.",
      "Bilah samping dan dasbor yang disegarkan."
    ],
    '0.5.1': [
      "Pemberian tag tidak lagi menimpa tag yang ditambahkan aturan lain."
    ]
  },
  ja: {
    '0.7.2': [
      "おすすめのルール — Quarrin がすでにどのようにファイルを整理しているかを見て、習慣に合った既製のルールを提案します。",
      "「スクリプトを実行」が出力を取り込めるように — スクリプトの出力と終了コードを、ルールの後のステップで使えます。",
      "よく使うルールが名前の変更に追従 — 名前を変えたルールもダッシュボードで順位と数値を保ちます。"
    ],
    '0.7.1': [
      "上書きしてもファイルが消えなくなりました — 邪魔になったファイルは Quarrin のゴミ箱に移り、変更を元に戻せます。",
      "よりスムーズなアップデート — インストールの前にエンジンを停止し、データをバックアップします。",
      "クリップボードへのコピーが画像も含めて確実に動作します。",
      "ウィンドウを最小サイズより小さくできなくなりました。",
      "細かな修正を多数。"
    ],
    '0.7.0': [
      "ルールエディタを刷新 — 「いつ」「もし」「実行」「オプション」の4つのタブ。",
      "条件をフィルターのピルで表示 — 各条件を短い文として読み、編集できます。",
      "ステップごとのアクション — 順番に実行され、各ステップは前のステップが残したファイルを扱います。",
      "アクションごとに名前の衝突時の動作を選択 — 名前を変更、上書き、スキップ。",
      "スケジュールと静かな時間 — 数分・数時間ごとにルールを実行し、選んだ時間帯に限定できます。",
      "ファイル名の一部を取り込む — パターンで見つけた部分を移動先で再利用できます。",
      "ファイルのパスをクリップボードにコピー。",
      "ネイティブのファイルタグ — ファイルマネージャーや検索が理解できるタグ。",
      "検索できる、より充実したアプリ内ヘルプ。"
    ],
    '0.6.1': [
      "ネイティブのファイルタグ — Quarrin がファイルマネージャーで読めるタグを書き込むようになりました。",
      "Windows ではタグ付けを一時停止しています。"
    ],
    '0.6.0': [
      "よりシンプルなルールグループ — ルールを新しいグループにドラッグして作成できます。",
      "「ご存じですか？」のヒント — Quarrin を開くたびに短いヒントを表示（設定でオフにできます）。",
      "わかりやすくなったギャラリーのレシピ。",
      "macOS のメニューバーアイコンにメニューを追加。",
      "リリースノートをあなたの言語で。",
      "サイドバーとダッシュボードを一新。"
    ],
    '0.5.1': [
      "タグ付けが、ほかのルールが付けたタグを上書きしなくなりました。"
    ]
  },
  ko: {
    '0.7.2': [
      "추천 규칙 — Quarrin이 평소 파일을 정리하는 방식을 살펴보고 습관에 맞는 규칙을 제안합니다.",
      "‘스크립트 실행’이 출력을 캡처할 수 있습니다 — 스크립트가 출력한 내용과 종료 코드를 규칙의 다음 단계에서 사용하세요.",
      "상위 규칙이 이름 변경을 따라갑니다 — 이름을 바꾼 규칙도 대시보드에서 자리와 수치를 유지합니다."
    ],
    '0.7.1': [
      "덮어쓰기가 더 이상 파일을 삭제하지 않습니다 — 방해가 되던 파일은 Quarrin 휴지통으로 가고, 변경을 되돌릴 수 있습니다.",
      "더 매끄러운 업데이트 — 업데이트를 설치하기 전에 엔진을 멈추고 데이터를 백업합니다.",
      "이미지를 포함해 클립보드 복사가 안정적으로 동작합니다.",
      "창을 최소 크기보다 작게 줄일 수 없습니다.",
      "곳곳의 작은 수정."
    ],
    '0.7.0': [
      "새로워진 규칙 편집기 — 언제, 조건, 실행, 옵션의 네 가지 탭.",
      "필터 알약으로 보는 조건 — 각 조건을 짧은 문장처럼 읽고 편집하세요.",
      "단계별 동작 — 순서대로 실행되며, 각 단계는 이전 단계가 남긴 파일을 다룹니다.",
      "동작마다 이름 충돌 시 선택 — 이름 바꾸기, 덮어쓰기, 건너뛰기.",
      "일정과 조용한 시간 — 몇 분이나 몇 시간마다 규칙을 실행하고, 원하는 시간대로 제한하세요.",
      "파일 이름 일부 캡처 — 패턴으로 찾은 부분을 대상 경로에서 다시 사용하세요.",
      "파일 경로를 클립보드에 복사.",
      "기본 파일 태그 — 파일 관리자와 검색이 이해하는 태그.",
      "검색할 수 있는 더 풍부한 앱 내 도움말."
    ],
    '0.6.1': [
      "기본 파일 태그 — 이제 Quarrin이 파일 관리자가 읽을 수 있는 태그를 씁니다.",
      "Windows에서는 태그 지정이 당분간 중지됩니다."
    ],
    '0.6.0': [
      "더 간단한 규칙 그룹 — 규칙을 새 그룹으로 끌어 그룹을 만드세요.",
      "‘알고 계셨나요?’ 팁 — Quarrin을 열 때마다 짧은 팁(설정에서 끌 수 있음).",
      "더 알기 쉬운 갤러리 레시피.",
      "macOS 메뉴 막대 아이콘의 메뉴.",
      "사용자 언어로 된 릴리스 노트.",
      "새롭게 단장한 사이드바와 대시보드."
    ],
    '0.5.1': [
      "태그 지정이 다른 규칙이 추가한 태그를 더 이상 덮어쓰지 않습니다."
    ]
  },
  ms: {
    '0.7.2': [
      "Peraturan dicadangkan — Quarrin melihat cara anda menyusun fail dan menawarkan peraturan sedia guna yang mengikut tabiat anda.",
      "“Jalankan skrip” boleh menangkap outputnya — gunakan apa yang dicetak skrip dan kod keluarnya dalam langkah peraturan seterusnya.",
      "Peraturan teratas mengikut penukaran nama — peraturan yang ditukar nama kekal di tempatnya dengan angkanya di papan pemuka."
    ],
    '0.7.1': [
      "Menulis ganti fail tidak lagi memadamkannya — fail yang menghalang masuk ke tong sampah Quarrin dan perubahan boleh dibuat asal.",
      "Kemas kini lebih lancar — enjin dihentikan dan data anda disandarkan sebelum kemas kini dipasang.",
      "Salin ke papan keratan berfungsi dengan boleh dipercayai, termasuk untuk imej.",
      "Tetingkap tidak lagi boleh dikecilkan di bawah saiz minimumnya.",
      "Pembetulan kecil di merata tempat."
    ],
    '0.7.0': [
      "Editor peraturan yang dirombak — empat tab: Bila, Jika, Buat dan Pilihan.",
      "Syarat sebagai pil penapis — baca dan sunting setiap syarat seperti ayat pendek.",
      "Tindakan langkah demi langkah — berjalan mengikut urutan, dan setiap langkah menggunakan fail yang ditinggalkan langkah sebelumnya.",
      "Pilihan apabila nama bertembung pada setiap tindakan — tukar nama, tulis ganti atau langkau.",
      "Jadual dan waktu senyap — jalankan peraturan setiap beberapa minit atau jam, dan hadkan kepada waktu pilihan anda.",
      "Menangkap bahagian nama fail — guna semula bahagian yang ditemui corak dalam destinasi.",
      "Salin laluan fail ke papan keratan.",
      "Tag fail asli — tag yang difahami pengurus fail dan carian anda.",
      "Bantuan dalam aplikasi yang diperluas dan boleh dicari."
    ],
    '0.6.1': [
      "Tag fail asli — Quarrin kini menulis tag yang boleh dibaca oleh pengurus fail anda.",
      "Penandaan dijeda pada Windows buat masa ini."
    ],
    '0.6.0': [
      "Kumpulan peraturan lebih ringkas — seret peraturan ke kumpulan baharu untuk memulakannya.",
      "Petua “Tahukah anda?” — petua ringkas setiap kali Quarrin dibuka (boleh dimatikan dalam Tetapan).",
      "Resipi galeri yang lebih jelas.",
      "Menu pada ikon bar menu macOS.",
      "Nota keluaran dalam bahasa anda.",
      "Bar sisi dan papan pemuka yang disegarkan."
    ],
    '0.5.1': [
      "Penandaan tidak lagi menulis ganti tag yang ditambah oleh peraturan lain."
    ]
  },
  nl: {
    '0.7.2': [
      "Voorgestelde regels — Quarrin kijkt hoe je bestanden al opbergt en stelt kant-en-klare regels voor die bij je gewoonten passen.",
      "‘Script uitvoeren’ kan de uitvoer vastleggen — gebruik wat het script afdrukt en de afsluitcode in de volgende stappen van de regel.",
      "Topregels volgen hernoemingen — een hernoemde regel houdt zijn plek en cijfers op het dashboard."
    ],
    '0.7.1': [
      "Overschrijven verwijdert een bestand niet meer — het bestand dat in de weg stond gaat naar de prullenbak van Quarrin en de wijziging kan ongedaan worden gemaakt.",
      "Soepelere updates — de engine wordt gestopt en je gegevens worden geback-upt voordat een update wordt geïnstalleerd.",
      "Kopiëren naar het klembord werkt betrouwbaar, ook voor afbeeldingen.",
      "Het venster kan niet meer kleiner worden gemaakt dan de minimale grootte.",
      "Overal kleine verbeteringen."
    ],
    '0.7.0': [
      "Een vernieuwde regeleditor — vier tabbladen: Wanneer, Als, Doe en Opties.",
      "Voorwaarden als filterlabels — lees en bewerk elke voorwaarde als een korte zin.",
      "Acties stap voor stap — ze lopen op volgorde, en elke stap werkt met het bestand dat de vorige achterliet.",
      "Bij elke actie een keuze bij naamconflicten — hernoemen, overschrijven of overslaan.",
      "Planningen en stille uren — laat een regel om de paar minuten of uren lopen en beperk hem tot de tijden die jij kiest.",
      "Delen van een bestandsnaam vastleggen — gebruik stukken die een patroon vond opnieuw in de bestemming.",
      "Het pad van een bestand naar het klembord kopiëren.",
      "Eigen bestandslabels — labels die je bestandsbeheerder en zoekfunctie begrijpen.",
      "Een uitgebreide, doorzoekbare hulp in de app."
    ],
    '0.6.1': [
      "Eigen bestandslabels — Quarrin schrijft nu labels die je bestandsbeheerder kan lezen.",
      "Labelen is op Windows voorlopig gepauzeerd."
    ],
    '0.6.0': [
      "Eenvoudigere regelgroepen — sleep een regel naar een nieuwe groep om er een te beginnen.",
      "Wist-je-dat-tips — een korte tip telkens als Quarrin opent (uit te zetten in Instellingen).",
      "Duidelijkere recepten in de galerie.",
      "Een menu bij het pictogram in de menubalk van macOS.",
      "Release notes in jouw taal.",
      "Een opgefriste zijbalk en een vernieuwd dashboard."
    ],
    '0.5.1': [
      "Labelen overschrijft niet langer labels die een andere regel heeft toegevoegd."
    ]
  },
  pl: {
    '0.7.2': [
      "Sugerowane reguły — Quarrin sprawdza, jak już porządkujesz pliki, i proponuje gotowe reguły zgodne z Twoimi nawykami.",
      "„Uruchom skrypt” może przechwycić wyjście — użyj tego, co wypisuje skrypt, i jego kodu wyjścia w dalszych krokach reguły.",
      "Najczęstsze reguły śledzą zmiany nazw — reguła po zmianie nazwy zachowuje miejsce i liczby na pulpicie."
    ],
    '0.7.1': [
      "Nadpisanie pliku już go nie usuwa — plik, który był na drodze, trafia do kosza Quarrin, a zmianę można cofnąć.",
      "Płynniejsze aktualizacje — silnik zostaje zatrzymany, a dane zarchiwizowane przed instalacją aktualizacji.",
      "Kopiowanie do schowka działa niezawodnie, także dla obrazów.",
      "Okna nie da się już zmniejszyć poniżej minimalnego rozmiaru.",
      "Drobne poprawki w wielu miejscach."
    ],
    '0.7.0': [
      "Odnowiony edytor reguł — cztery karty: Kiedy, Jeśli, Wykonaj i Opcje.",
      "Warunki jako pigułki filtrów — czytaj i edytuj każdy warunek jak krótkie zdanie.",
      "Akcje krok po kroku — wykonują się po kolei, a każdy krok działa na pliku pozostawionym przez poprzedni.",
      "Wybór przy konflikcie nazw dla każdej akcji — zmień nazwę, nadpisz lub pomiń.",
      "Harmonogramy i godziny ciszy — uruchamiaj regułę co kilka minut lub godzin i ogranicz ją do wybranych pór.",
      "Przechwytywanie części nazwy pliku — użyj w miejscu docelowym fragmentów znalezionych przez wzorzec.",
      "Kopiowanie ścieżki pliku do schowka.",
      "Natywne tagi plików — tagi rozumiane przez menedżer plików i wyszukiwarkę.",
      "Rozszerzona pomoc w aplikacji z wyszukiwaniem."
    ],
    '0.6.1': [
      "Natywne tagi plików — Quarrin zapisuje teraz tagi, które odczyta Twój menedżer plików.",
      "Tagowanie jest na razie wstrzymane w systemie Windows."
    ],
    '0.6.0': [
      "Prostsze grupy reguł — przeciągnij regułę na nową grupę, aby ją utworzyć.",
      "Wskazówki „Czy wiesz, że…” — krótka wskazówka przy każdym uruchomieniu Quarrin (można wyłączyć w Ustawieniach).",
      "Czytelniejsze przepisy w galerii.",
      "Menu przy ikonie na pasku menu macOS.",
      "Informacje o wydaniu w Twoim języku.",
      "Odświeżony pasek boczny i pulpit."
    ],
    '0.5.1': [
      "Tagowanie nie nadpisuje już tagów dodanych przez inną regułę."
    ]
  },
  pt: {
    '0.7.2': [
      "Regras sugeridas — o Quarrin observa como você já organiza seus arquivos e oferece regras prontas que seguem seus hábitos.",
      "“Executar um script” pode capturar a saída — use o que o script imprime e o código de saída nas etapas seguintes da regra.",
      "As regras principais acompanham renomeações — uma regra renomeada mantém seu lugar e seus números no painel."
    ],
    '0.7.1': [
      "Sobrescrever um arquivo não o apaga mais — o arquivo que estava no caminho vai para a lixeira do Quarrin e a mudança pode ser desfeita.",
      "Atualizações mais tranquilas — o mecanismo é parado e seus dados são copiados antes de uma atualização ser instalada.",
      "Copiar para a área de transferência funciona de forma confiável, também com imagens.",
      "A janela não pode mais ser reduzida abaixo do tamanho mínimo.",
      "Pequenas correções em toda parte."
    ],
    '0.7.0': [
      "Um editor de regras renovado — quatro abas: Quando, Se, Fazer e Opções.",
      "Condições como pílulas de filtro — leia e edite cada condição como uma frase curta.",
      "Ações passo a passo — elas rodam em ordem, e cada passo trabalha no arquivo deixado pelo anterior.",
      "Uma escolha para conflitos de nome em cada ação — renomear, sobrescrever ou pular.",
      "Agendamentos e horas de silêncio — rode uma regra a cada poucos minutos ou horas e limite-a aos horários que escolher.",
      "Capturar partes de um nome de arquivo — reutilize no destino os trechos encontrados por um padrão.",
      "Copiar o caminho de um arquivo para a área de transferência.",
      "Etiquetas de arquivo nativas — etiquetas que seu gerenciador de arquivos e a busca entendem.",
      "Uma ajuda integrada ampliada, com busca."
    ],
    '0.6.1': [
      "Etiquetas de arquivo nativas — o Quarrin agora grava etiquetas que seu gerenciador de arquivos consegue ler.",
      "A marcação com etiquetas está pausada no Windows por enquanto."
    ],
    '0.6.0': [
      "Grupos de regras mais simples — arraste uma regra para um grupo novo para criá-lo.",
      "Dicas “Você sabia?” — uma dica curta sempre que o Quarrin abre (dá para desligar nas Configurações).",
      "Receitas da galeria mais claras.",
      "Um menu no ícone da barra de menus do macOS.",
      "Notas da versão no seu idioma.",
      "Barra lateral e painel renovados."
    ],
    '0.5.1': [
      "As etiquetas não sobrescrevem mais as etiquetas adicionadas por outra regra."
    ]
  },
  ru: {
    '0.7.2': [
      "Предлагаемые правила — Quarrin смотрит, как вы уже раскладываете файлы, и предлагает готовые правила по вашим привычкам.",
      "«Запустить скрипт» может перехватывать вывод — используйте то, что печатает скрипт, и его код выхода в следующих шагах правила.",
      "Топ правил учитывает переименование — переименованное правило сохраняет своё место и цифры на панели."
    ],
    '0.7.1': [
      "Перезапись больше не удаляет файл — мешавший файл попадает в корзину Quarrin, и изменение можно отменить.",
      "Более плавные обновления — перед установкой обновления движок останавливается, а ваши данные сохраняются в резервную копию.",
      "Копирование в буфер обмена работает надёжно, в том числе для изображений.",
      "Окно больше нельзя сделать меньше минимального размера.",
      "Мелкие исправления повсюду."
    ],
    '0.7.0': [
      "Обновлённый редактор правил — четыре вкладки: Когда, Если, Сделать и Параметры.",
      "Условия в виде фильтров-плашек — читайте и меняйте каждое условие как короткую фразу.",
      "Пошаговые действия — они выполняются по порядку, и каждый шаг работает с файлом, который оставил предыдущий.",
      "Выбор при совпадении имён для каждого действия — переименовать, перезаписать или пропустить.",
      "Расписания и тихие часы — запускайте правило раз в несколько минут или часов и ограничивайте его выбранным временем.",
      "Захват частей имени файла — используйте найденные шаблоном части в пути назначения.",
      "Копирование пути файла в буфер обмена.",
      "Собственные метки файлов — метки, понятные файловому менеджеру и поиску.",
      "Расширенная справка в приложении с поиском."
    ],
    '0.6.1': [
      "Собственные метки файлов — теперь Quarrin записывает метки, которые читает ваш файловый менеджер.",
      "Расстановка меток в Windows пока приостановлена."
    ],
    '0.6.0': [
      "Более простые группы правил — перетащите правило на новую группу, чтобы создать её.",
      "Советы «А вы знали?» — короткий совет при каждом запуске Quarrin (можно выключить в настройках).",
      "Более понятные рецепты в галерее.",
      "Меню у значка в строке меню macOS.",
      "Заметки о выпуске на вашем языке.",
      "Обновлённая боковая панель и панель статистики."
    ],
    '0.5.1': [
      "Метки больше не перезаписывают метки, добавленные другим правилом."
    ]
  },
  sv: {
    '0.7.2': [
      "Föreslagna regler — Quarrin ser hur du redan sorterar dina filer och föreslår färdiga regler som följer dina vanor.",
      "”Kör ett skript” kan fånga utdata — använd det skriptet skriver ut och dess slutkod i regelns senare steg.",
      "Toppregler följer namnbyten — en omdöpt regel behåller sin plats och sina siffror på översikten."
    ],
    '0.7.1': [
      "Att skriva över en fil raderar den inte längre — filen som var i vägen hamnar i Quarrins papperskorg och ändringen kan ångras.",
      "Smidigare uppdateringar — motorn stoppas och dina data säkerhetskopieras innan en uppdatering installeras.",
      "Kopiering till urklipp fungerar pålitligt, även för bilder.",
      "Fönstret kan inte längre göras mindre än sin minsta storlek.",
      "Små rättelser överallt."
    ],
    '0.7.0': [
      "En omgjord regelredigerare — fyra flikar: När, Om, Gör och Alternativ.",
      "Villkor som filterknappar — läs och redigera varje villkor som en kort mening.",
      "Åtgärder steg för steg — de körs i ordning och varje steg arbetar med filen som steget före lämnade.",
      "Ett val vid namnkonflikt för varje åtgärd — byt namn, skriv över eller hoppa över.",
      "Scheman och tysta timmar — kör en regel med några minuters eller timmars mellanrum och begränsa den till tider du väljer.",
      "Fånga delar av ett filnamn — återanvänd delar som ett mönster hittat i målet.",
      "Kopiera en fils sökväg till urklipp.",
      "Inbyggda filtaggar — taggar som filhanteraren och sökningen förstår.",
      "En utökad hjälp i appen som går att söka i."
    ],
    '0.6.1': [
      "Inbyggda filtaggar — Quarrin skriver nu taggar som din filhanterare kan läsa.",
      "Taggning är pausad på Windows tills vidare."
    ],
    '0.6.0': [
      "Enklare regelgrupper — dra en regel till en ny grupp för att skapa den.",
      "Visste du att-tips — ett kort tips varje gång Quarrin öppnas (kan stängas av i Inställningar).",
      "Tydligare recept i galleriet.",
      "En meny på ikonen i macOS menyrad.",
      "Versionsinformation på ditt språk.",
      "Ett uppfräschat sidofält och en ny översikt."
    ],
    '0.5.1': [
      "Taggning skriver inte längre över taggar som en annan regel har lagt till."
    ]
  },
  ta: {
    '0.7.2': [
      "பரிந்துரைக்கப்பட்ட விதிகள் — நீங்கள் கோப்புகளை எப்படி அடுக்குகிறீர்கள் என்பதை Quarrin பார்த்து, உங்கள் பழக்கங்களுக்கு ஏற்ற தயார் விதிகளை பரிந்துரைக்கிறது.",
      "“ஸ்கிரிப்டை இயக்கு” அதன் வெளியீட்டைப் பிடிக்கலாம் — ஸ்கிரிப்ட் அச்சிடுவதையும் அதன் வெளியேறும் குறியீட்டையும் விதியின் அடுத்த படிகளில் பயன்படுத்துங்கள்.",
      "முன்னணி விதிகள் பெயர் மாற்றத்தைப் பின்தொடர்கின்றன — பெயர் மாற்றிய விதி டாஷ்போர்டில் தன் இடத்தையும் எண்களையும் வைத்திருக்கும்."
    ],
    '0.7.1': [
      "மேலெழுதுவது இனி கோப்பை நீக்காது — வழியில் இருந்த கோப்பு Quarrin குப்பைக்குச் செல்லும், மாற்றத்தைத் திரும்பப் பெறலாம்.",
      "சீரான புதுப்பிப்புகள் — புதுப்பிப்பை நிறுவும் முன் எஞ்சின் நிறுத்தப்பட்டு உங்கள் தரவு காப்புப் பிரதி எடுக்கப்படுகிறது.",
      "கிளிப்போர்டுக்கு நகலெடுப்பது படங்களுக்கும் நம்பகமாகச் செயல்படுகிறது.",
      "சாளரத்தை அதன் குறைந்தபட்ச அளவுக்குக் கீழே சுருக்க முடியாது.",
      "எல்லா இடங்களிலும் சிறு திருத்தங்கள்."
    ],
    '0.7.0': [
      "புதுப்பிக்கப்பட்ட விதி திருத்தி — நான்கு தாவல்கள்: எப்போது, என்றால், செய் மற்றும் விருப்பங்கள்.",
      "வடிகட்டி வில்லைகளாக நிபந்தனைகள் — ஒவ்வொரு நிபந்தனையையும் சிறு வாக்கியமாகப் படித்துத் திருத்துங்கள்.",
      "படிப்படியான செயல்கள் — வரிசையாக இயங்கும், ஒவ்வொரு படியும் முந்தைய படி விட்டுச்சென்ற கோப்பில் வேலை செய்யும்.",
      "ஒவ்வொரு செயலிலும் பெயர் மோதலுக்கான தேர்வு — பெயர் மாற்று, மேலெழுது அல்லது தவிர்.",
      "அட்டவணைகள் மற்றும் அமைதி நேரம் — சில நிமிடங்கள் அல்லது மணிநேரங்களுக்கு ஒருமுறை விதியை இயக்கி, நீங்கள் தேர்ந்த நேரங்களுக்கு மட்டுப்படுத்துங்கள்.",
      "கோப்புப் பெயரின் பகுதிகளைப் பிடித்தல் — வடிவம் கண்டறிந்த பகுதிகளை இலக்கில் மீண்டும் பயன்படுத்துங்கள்.",
      "கோப்பின் பாதையைக் கிளிப்போர்டுக்கு நகலெடுக்கவும்.",
      "இயல்பான கோப்புக் குறிச்சொற்கள் — கோப்பு மேலாளரும் தேடலும் புரிந்துகொள்ளும் குறிச்சொற்கள்.",
      "தேடக்கூடிய, விரிவான செயலி உதவி."
    ],
    '0.6.1': [
      "இயல்பான கோப்புக் குறிச்சொற்கள் — உங்கள் கோப்பு மேலாளர் படிக்கக்கூடிய குறிச்சொற்களை Quarrin இப்போது எழுதுகிறது.",
      "Windows-இல் குறிச்சொல் இடுதல் தற்போது நிறுத்தி வைக்கப்பட்டுள்ளது."
    ],
    '0.6.0': [
      "எளிய விதிக் குழுக்கள் — புதிய குழுவைத் தொடங்க ஒரு விதியை அதன் மேல் இழுத்து விடுங்கள்.",
      "“உங்களுக்குத் தெரியுமா?” குறிப்புகள் — Quarrin திறக்கும் ஒவ்வொரு முறையும் ஒரு சிறு குறிப்பு (அமைப்புகளில் அணைக்கலாம்).",
      "தெளிவான காட்சியக செய்முறைகள்.",
      "macOS மெனு பட்டை சின்னத்தில் ஒரு மெனு.",
      "உங்கள் மொழியில் வெளியீட்டுக் குறிப்புகள்.",
      "புதுப்பிக்கப்பட்ட பக்கப்பட்டி மற்றும் டாஷ்போர்டு."
    ],
    '0.5.1': [
      "குறிச்சொல் இடுதல் இனி மற்றொரு விதி சேர்த்த குறிச்சொற்களை மேலெழுதாது."
    ]
  },
  te: {
    '0.7.2': [
      "సూచించిన నియమాలు — మీరు ఫైళ్లను ఎలా సర్దుతారో Quarrin గమనించి, మీ అలవాట్లకు సరిపడే సిద్ధమైన నియమాలను సూచిస్తుంది.",
      "“స్క్రిప్ట్ నడుపు” దాని అవుట్‌పుట్‌ను పట్టుకోగలదు — స్క్రిప్ట్ ముద్రించేదాన్ని, దాని ఎగ్జిట్ కోడ్‌ను నియమం తర్వాతి దశల్లో వాడండి.",
      "అగ్ర నియమాలు పేరు మార్పును అనుసరిస్తాయి — పేరు మార్చిన నియమం డాష్‌బోర్డ్‌లో తన స్థానాన్ని, సంఖ్యలను నిలుపుకుంటుంది."
    ],
    '0.7.1': [
      "ఓవర్‌రైట్ చేస్తే ఇక ఫైల్ తొలగదు — అడ్డుగా ఉన్న ఫైల్ Quarrin చెత్తబుట్టకు వెళ్తుంది, మార్పును రద్దు చేయవచ్చు.",
      "సాఫీగా అప్‌డేట్‌లు — అప్‌డేట్ ఇన్‌స్టాల్ చేసే ముందు ఇంజిన్ ఆపి, మీ డేటాను బ్యాకప్ చేస్తారు.",
      "క్లిప్‌బోర్డ్‌కు కాపీ చేయడం చిత్రాలకూ నమ్మకంగా పనిచేస్తుంది.",
      "విండోను ఇక దాని కనిష్ఠ పరిమాణం కంటే చిన్నగా చేయలేరు.",
      "అన్నిచోట్లా చిన్న సవరణలు."
    ],
    '0.7.0': [
      "కొత్తగా తీర్చిదిద్దిన నియమ ఎడిటర్ — నాలుగు ట్యాబ్‌లు: ఎప్పుడు, ఒకవేళ, చేయి, ఎంపికలు.",
      "ఫిల్టర్ పిల్స్‌గా షరతులు — ప్రతి షరతును చిన్న వాక్యంలా చదివి మార్చండి.",
      "అడుగడుగునా చర్యలు — వరుసగా నడుస్తాయి, ప్రతి అడుగు ముందటి అడుగు వదిలిన ఫైల్‌పై పనిచేస్తుంది.",
      "ప్రతి చర్యలో పేరు ఘర్షణకు ఎంపిక — పేరు మార్చు, ఓవర్‌రైట్ చేయి లేదా దాటవేయి.",
      "షెడ్యూల్‌లు, నిశ్శబ్ద గంటలు — కొన్ని నిమిషాలకు లేదా గంటలకు ఒకసారి నియమాన్ని నడిపి, మీరు ఎంచుకున్న వేళలకు పరిమితం చేయండి.",
      "ఫైల్ పేరులోని భాగాలను పట్టుకోవడం — నమూనా కనుగొన్న భాగాలను గమ్యంలో మళ్లీ వాడండి.",
      "ఫైల్ పాత్‌ను క్లిప్‌బోర్డ్‌కు కాపీ చేయండి.",
      "స్థానిక ఫైల్ ట్యాగ్‌లు — ఫైల్ మేనేజర్, శోధన అర్థం చేసుకునే ట్యాగ్‌లు.",
      "శోధించగల, విస్తరించిన యాప్‌లోని సహాయం."
    ],
    '0.6.1': [
      "స్థానిక ఫైల్ ట్యాగ్‌లు — మీ ఫైల్ మేనేజర్ చదవగల ట్యాగ్‌లను Quarrin ఇప్పుడు రాస్తుంది.",
      "Windowsలో ట్యాగింగ్ ప్రస్తుతానికి నిలిపివేయబడింది."
    ],
    '0.6.0': [
      "సులభమైన నియమ సమూహాలు — కొత్త సమూహం మొదలుపెట్టడానికి నియమాన్ని దానిపైకి లాగండి.",
      "“మీకు తెలుసా?” చిట్కాలు — Quarrin తెరిచిన ప్రతిసారీ ఒక చిన్న చిట్కా (సెట్టింగ్స్‌లో ఆపవచ్చు).",
      "గ్యాలరీలో మరింత స్పష్టమైన రెసిపీలు.",
      "macOS మెనూ బార్ ఐకాన్‌పై ఒక మెనూ.",
      "మీ భాషలో విడుదల గమనికలు.",
      "కొత్త రూపంలో సైడ్‌బార్, డాష్‌బోర్డ్."
    ],
    '0.5.1': [
      "ట్యాగింగ్ ఇక మరో నియమం జోడించిన ట్యాగ్‌లను ఓవర్‌రైట్ చేయదు."
    ]
  },
  tl: {
    '0.7.2': [
      "Mga mungkahing patakaran — tinitingnan ng Quarrin kung paano mo na inaayos ang mga file at nag-aalok ng handang patakaran na bagay sa iyong gawi.",
      "Kayang kunin ng “Patakbuhin ang script” ang output nito — gamitin ang inilabas ng script at ang exit code nito sa mga susunod na hakbang.",
      "Sinusundan ng Nangungunang patakaran ang pagpapalit ng pangalan — nananatili ang puwesto at bilang ng patakaran sa dashboard."
    ],
    '0.7.1': [
      "Hindi na binubura ng pag-overwrite ang file — napupunta sa basurahan ng Quarrin ang file na nakaharang, at maaaring i-undo ang pagbabago.",
      "Mas maayos na pag-update — hinihinto ang engine at bina-back up ang iyong data bago mag-install ng update.",
      "Maaasahan na ang pagkopya sa clipboard, pati sa mga larawan.",
      "Hindi na mapapaliit ang window nang lampas sa pinakamaliit nitong laki.",
      "Maliliit na ayos sa iba’t ibang bahagi."
    ],
    '0.7.0': [
      "Binagong editor ng patakaran — apat na tab: Kailan, Kung, Gawin at Mga Opsyon.",
      "Mga kondisyon bilang filter pill — basahin at i-edit ang bawat kondisyon na parang maikling pangungusap.",
      "Mga aksyon nang hakbang-hakbang — sunud-sunod silang tumatakbo, at bawat hakbang ay gumagana sa file na iniwan ng nauna.",
      "Pagpili kapag may kaparehong pangalan sa bawat aksyon — palitan ang pangalan, i-overwrite o laktawan.",
      "Mga iskedyul at tahimik na oras — patakbuhin ang patakaran bawat ilang minuto o oras at limitahan sa mga oras na pipiliin mo.",
      "Pagkuha ng bahagi ng pangalan ng file — gamitin muli sa destinasyon ang mga bahaging nakita ng pattern.",
      "Kopyahin ang path ng file sa clipboard.",
      "Mga native na tag ng file — mga tag na naiintindihan ng file manager at paghahanap.",
      "Mas malawak na tulong sa app na puwedeng hanapan."
    ],
    '0.6.1': [
      "Mga native na tag ng file — sumusulat na ang Quarrin ng mga tag na nababasa ng iyong file manager.",
      "Naka-pause muna ang pag-tag sa Windows."
    ],
    '0.6.0': [
      "Mas simpleng grupo ng patakaran — i-drag ang patakaran sa bagong grupo para magsimula ng isa.",
      "Mga tip na “Alam mo ba?” — maikling tip tuwing bubukas ang Quarrin (maaaring patayin sa Settings).",
      "Mas malinaw na mga recipe sa gallery.",
      "Isang menu sa icon ng menu bar ng macOS.",
      "Mga release note sa iyong wika.",
      "Bagong ayos ng sidebar at dashboard."
    ],
    '0.5.1': [
      "Hindi na pinapalitan ng pag-tag ang mga tag na idinagdag ng ibang patakaran."
    ]
  },
  tr: {
    '0.7.2': [
      "Önerilen kurallar — Quarrin dosyalarını nasıl düzenlediğine bakar ve alışkanlıklarına uyan hazır kurallar önerir.",
      "“Betik çalıştır” çıktısını yakalayabilir — betiğin yazdıklarını ve çıkış kodunu kuralın sonraki adımlarında kullan.",
      "En çok çalışan kurallar yeniden adlandırmayı izler — adı değişen bir kural panodaki yerini ve sayılarını korur."
    ],
    '0.7.1': [
      "Üzerine yazmak artık dosyayı silmiyor — yoldaki dosya Quarrin’in çöp kutusuna gider ve değişiklik geri alınabilir.",
      "Daha sorunsuz güncellemeler — bir güncelleme kurulmadan önce motor durdurulur ve verilerin yedeklenir.",
      "Panoya kopyalama, resimler dahil güvenilir biçimde çalışıyor.",
      "Pencere artık en küçük boyutunun altına küçültülemiyor.",
      "Her yerde küçük düzeltmeler."
    ],
    '0.7.0': [
      "Yenilenmiş kural düzenleyici — dört sekme: Ne zaman, Eğer, Yap ve Seçenekler.",
      "Filtre etiketleri olarak koşullar — her koşulu kısa bir cümle gibi oku ve düzenle.",
      "Adım adım eylemler — sırayla çalışırlar ve her adım bir öncekinin bıraktığı dosyayla çalışır.",
      "Her eylemde ad çakışması seçimi — yeniden adlandır, üzerine yaz veya atla.",
      "Zamanlamalar ve sessiz saatler — bir kuralı birkaç dakikada ya da saatte bir çalıştır ve seçtiğin saatlerle sınırla.",
      "Dosya adının parçalarını yakalama — bir desenin bulduğu parçaları hedefte yeniden kullan.",
      "Bir dosyanın yolunu panoya kopyalama.",
      "Yerel dosya etiketleri — dosya yöneticinin ve aramanın anladığı etiketler.",
      "Genişletilmiş, aranabilir uygulama içi yardım."
    ],
    '0.6.1': [
      "Yerel dosya etiketleri — Quarrin artık dosya yöneticinin okuyabildiği etiketler yazıyor.",
      "Etiketleme şimdilik Windows’ta duraklatıldı."
    ],
    '0.6.0': [
      "Daha basit kural grupları — yeni bir grup başlatmak için bir kuralı üzerine sürükle.",
      "“Biliyor muydun?” ipuçları — Quarrin her açıldığında kısa bir ipucu (Ayarlar’dan kapatılabilir).",
      "Galeride daha anlaşılır tarifler.",
      "macOS menü çubuğu simgesinde bir menü.",
      "Kendi dilinde sürüm notları.",
      "Yenilenmiş kenar çubuğu ve pano."
    ],
    '0.5.1': [
      "Etiketleme artık başka bir kuralın eklediği etiketlerin üzerine yazmıyor."
    ]
  },
  ur: {
    '0.7.2': [
      "تجویز کردہ اصول — Quarrin دیکھتا ہے کہ آپ فائلیں کیسے ترتیب دیتے ہیں اور آپ کی عادتوں کے مطابق تیار اصول پیش کرتا ہے۔",
      "”اسکرپٹ چلائیں“ اپنا آؤٹ پٹ محفوظ کر سکتا ہے — اسکرپٹ کی چھپی تحریر اور ایگزٹ کوڈ کو اصول کے اگلے مراحل میں استعمال کریں۔",
      "نمایاں اصول نام کی تبدیلی کے ساتھ رہتے ہیں — نیا نام پانے والا اصول ڈیش بورڈ پر اپنی جگہ اور اعداد برقرار رکھتا ہے۔"
    ],
    '0.7.1': [
      "اوور رائٹ کرنے سے اب فائل حذف نہیں ہوتی — راستے کی فائل Quarrin کی ردی کی ٹوکری میں جاتی ہے اور تبدیلی واپس لی جا سکتی ہے۔",
      "ہموار اپ ڈیٹس — اپ ڈیٹ انسٹال ہونے سے پہلے انجن روکا جاتا ہے اور آپ کے ڈیٹا کا بیک اپ لیا جاتا ہے۔",
      "کلپ بورڈ پر کاپی قابلِ اعتماد طریقے سے کام کرتی ہے، تصویروں کے لیے بھی۔",
      "ونڈو کو اب کم از کم سائز سے چھوٹا نہیں کیا جا سکتا۔",
      "ہر جگہ چھوٹی اصلاحات۔"
    ],
    '0.7.0': [
      "نیا اصول ایڈیٹر — چار ٹیب: کب، اگر، کریں اور اختیارات۔",
      "شرائط فلٹر گولیوں کی صورت میں — ہر شرط کو ایک مختصر جملے کی طرح پڑھیں اور بدلیں۔",
      "قدم بہ قدم اعمال — ترتیب سے چلتے ہیں اور ہر قدم پچھلے قدم کی چھوڑی ہوئی فائل پر کام کرتا ہے۔",
      "ہر عمل پر نام کے ٹکراؤ کا انتخاب — نام بدلیں، اوور رائٹ کریں یا چھوڑ دیں۔",
      "شیڈول اور خاموش اوقات — اصول کو ہر چند منٹ یا گھنٹے بعد چلائیں اور اپنے منتخب اوقات تک محدود رکھیں۔",
      "فائل کے نام کے حصے پکڑنا — پیٹرن سے ملے حصوں کو منزل میں دوبارہ استعمال کریں۔",
      "فائل کا راستہ کلپ بورڈ پر کاپی کریں۔",
      "مقامی فائل ٹیگ — ایسے ٹیگ جنہیں فائل مینیجر اور تلاش سمجھتے ہیں۔",
      "ایپ میں وسیع اور قابلِ تلاش مدد۔"
    ],
    '0.6.1': [
      "مقامی فائل ٹیگ — Quarrin اب ایسے ٹیگ لکھتا ہے جو آپ کا فائل مینیجر پڑھ سکتا ہے۔",
      "Windows پر ٹیگ لگانا فی الحال روک دیا گیا ہے۔"
    ],
    '0.6.0': [
      "آسان اصول گروپ — نیا گروپ بنانے کے لیے اصول کو اس پر گھسیٹیں۔",
      "”کیا آپ جانتے ہیں؟“ مشورے — ہر بار Quarrin کھلنے پر ایک مختصر مشورہ (ترتیبات میں بند کیا جا سکتا ہے)۔",
      "گیلری کی واضح تر ترکیبیں۔",
      "macOS مینو بار آئیکن پر ایک مینو۔",
      "آپ کی زبان میں ریلیز نوٹس۔",
      "تازہ سائیڈ بار اور ڈیش بورڈ۔"
    ],
    '0.5.1': [
      "ٹیگ لگانا اب کسی دوسرے اصول کے شامل کردہ ٹیگز کو نہیں مٹاتا۔"
    ]
  },
  zh: {
    '0.7.2': [
      "推荐规则 — Quarrin 会观察你平时整理文件的方式，并推荐符合你习惯的现成规则。",
      "“运行脚本”可以捕获输出 — 在规则后续步骤中使用脚本打印的内容和退出码。",
      "热门规则会跟随重命名 — 改名后的规则在仪表板上保留原来的位置和数据。"
    ],
    '0.7.1': [
      "覆盖文件不再删除它 — 挡路的文件会进入 Quarrin 的回收站，更改可以撤销。",
      "更平稳的更新 — 安装更新前会先停止引擎并备份你的数据。",
      "复制到剪贴板稳定可靠，图片也不例外。",
      "窗口不能再缩小到最小尺寸以下。",
      "多处细节修复。"
    ],
    '0.7.0': [
      "全新的规则编辑器 — 四个标签页：何时、如果、执行和选项。",
      "条件以筛选胶囊显示 — 把每个条件当作一句短语来阅读和编辑。",
      "逐步执行的动作 — 按顺序运行，每一步都处理上一步留下的文件。",
      "每个动作都可选择重名处理 — 重命名、覆盖或跳过。",
      "计划与安静时段 — 每隔几分钟或几小时运行规则，并限制在你选择的时间内。",
      "捕获文件名的部分内容 — 在目标路径中复用模式匹配到的片段。",
      "将文件路径复制到剪贴板。",
      "原生文件标签 — 文件管理器和搜索都能识别的标签。",
      "内容更丰富、可搜索的应用内帮助。"
    ],
    '0.6.1': [
      "原生文件标签 — Quarrin 现在写入文件管理器可以读取的标签。",
      "Windows 上暂时停用标签功能。"
    ],
    '0.6.0': [
      "更简单的规则分组 — 把规则拖到新分组即可创建。",
      "“你知道吗？”小贴士 — 每次打开 Quarrin 时显示一条简短提示（可在设置中关闭）。",
      "更清晰的图库方案。",
      "macOS 菜单栏图标上的菜单。",
      "以你的语言显示的发行说明。",
      "焕然一新的侧边栏和仪表板。"
    ],
    '0.5.1': [
      "添加标签不再覆盖其他规则添加的标签。"
    ]
  }
});
