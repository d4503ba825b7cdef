echo x > missing\dir\file.txt
