echo x > one.txt > two.txt
